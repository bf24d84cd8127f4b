// The addon's worker thread: a single-threaded COM apartment with a
// message-only window. Every command from JavaScript is a message to that
// window, so commands run in order, one at a time, on the thread that owns
// the UI Automation objects, the poll timer and the clipboard insertion. The
// keyboard hook's commands go to the hook's own thread (hook_thread.hpp),
// which the worker starts beside its own.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "focus_source.hpp"
#include "hook_thread.hpp"
#include "keyboard_hook.hpp"
#include "nudgewise/sent_command.hpp"
#include "nudgewise/focus_context.hpp"
#include "text_inserter.hpp"

namespace nudgewise::win {

inline constexpr UINT MsgStartFocusPolling = WM_USER + 100;    // wParam: interval in ms
inline constexpr UINT MsgStopFocusPolling = WM_USER + 101;
// Thread messages of the hook's thread.
inline constexpr UINT MsgStartKeyboardHook = WM_USER + 102;
inline constexpr UINT MsgStopKeyboardHook = WM_USER + 103;
inline constexpr UINT MsgSetConsumeKeys = WM_USER + 104;       // wParam: 1 or 0
// Sent, within limits::commandTimeoutMs; lParam: a new SentCommandBox the
// worker takes over.
inline constexpr UINT MsgRefreshFocusNow = WM_USER + 105;      // RefreshCommand
inline constexpr UINT MsgInsertText = WM_USER + 106;           // InsertCommand
inline constexpr UINT MsgSetIgnoredIdentifier = WM_USER + 107; // wParam: std::string* the worker takes
inline constexpr UINT MsgQuitWorker = WM_USER + 108;
inline constexpr UINT_PTR FocusPollTimerId = 1;

using FocusHandler = std::function<void(const std::optional<FocusContext>&)>;

// The refreshed context, or none.
using RefreshCommand = SentCommand<std::optional<FocusContext>>;
// Whether the paste was sent.
struct InsertCommand : SentCommand<bool> {
  std::string text;  // UTF-8
};

class Worker;
// The worker thread: set-up, message loop, clean-up; ready is signalled (and
// closed) once the window exists.
void WorkerThreadMain(Worker* worker, HANDLE ready);
// The window procedure of the worker's window, and the message table it
// runs (which may throw).
LRESULT CALLBACK WorkerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT HandleWorkerMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class Worker {
 public:
  // Starts the thread unless it runs; returns once its window exists, or
  // after 5 s.
  void EnsureStarted();
  bool running() const { return running_.load(); }
  // The message-only window; null until the thread has made it.
  HWND window() const { return workerWindow_.load(); }

  // Posts a command to the hook's thread.
  bool postToHook(UINT message, WPARAM wParam = 0) { return hookThread_.post(message, wParam); }

  // Set on the JavaScript thread, called on the worker thread (focus) and
  // the hook's thread (keys): a handler is never replaced while it runs.
  void setFocusHandler(FocusHandler handler);
  void setKeyHandler(KeyHandler handler);

 private:
  friend void WorkerThreadMain(Worker* worker, HANDLE ready);
  friend LRESULT HandleWorkerMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  void reportFocus(const std::optional<FocusContext>& context);
  bool reportKey(const KeyEventData& key);
  void performFocusCapture();
  std::optional<FocusContext> refresh();
  void startFocusPolling(UINT intervalMs);
  void stopFocusPolling();

  // One lock each, so that a key never waits for a focus event's delivery.
  std::mutex focusHandlerMutex_;
  FocusHandler onFocusChange_;
  std::mutex keyHandlerMutex_;
  KeyHandler onKeyDown_;

  std::mutex startMutex_;
  std::thread workerThread_;
  std::atomic<HWND> workerWindow_{nullptr};
  DWORD workerThreadId_ = 0;
  std::atomic<bool> running_{false};
  HookThread hookThread_;

  // Owned by the worker thread.
  std::unique_ptr<FocusSource> focusSource_;
  std::unique_ptr<TextInserter> inserter_;
  UINT_PTR pollTimerActive_ = 0;
  std::optional<FocusContext> lastContext_;
  std::string lastElementId_;
  std::string ignoredBundleIdentifier_;
};

// The process's worker, created on first use. It is never destroyed: its
// thread cleans up after itself in its own apartment, and the module stays
// loaded while the thread may run (see EnsureStarted).
Worker& GetWorker();

}  // namespace nudgewise::win
