// The addon's worker thread: a single-threaded COM apartment with a
// message-only window. Every command from JavaScript is a message to that
// window, so commands run in order, one at a time, on the thread that owns
// the UI Automation objects, the poll timer and the keyboard hook.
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
#include "keyboard_hook.hpp"
#include "nudgewise/focus_context.hpp"
#include "text_inserter.hpp"

namespace nudgewise::win {

inline constexpr UINT MsgStartFocusPolling = WM_USER + 100;    // wParam: interval in ms
inline constexpr UINT MsgStopFocusPolling = WM_USER + 101;
inline constexpr UINT MsgStartKeyboardHook = WM_USER + 102;
inline constexpr UINT MsgStopKeyboardHook = WM_USER + 103;
inline constexpr UINT MsgSetConsumeKeys = WM_USER + 104;       // wParam: 1 or 0
inline constexpr UINT MsgRefreshFocusNow = WM_USER + 105;      // lParam: std::optional<FocusContext>*
inline constexpr UINT MsgInsertText = WM_USER + 106;           // wParam: const char*, lParam: bool*
inline constexpr UINT MsgSetIgnoredIdentifier = WM_USER + 107; // wParam: std::string* the worker takes
inline constexpr UINT MsgQuitWorker = WM_USER + 108;
inline constexpr UINT_PTR FocusPollTimerId = 1;

using FocusHandler = std::function<void(const std::optional<FocusContext>&)>;

class Worker;
// The worker thread: set-up, message loop, clean-up; ready is signalled (and
// closed) once the window exists.
void WorkerThreadMain(Worker* worker, HANDLE ready);
// The window procedure of the worker's window.
LRESULT CALLBACK WorkerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class Worker {
 public:
  // Starts the thread unless it runs; returns once its window exists, or
  // after 5 s.
  void EnsureStarted();
  bool running() const { return running_.load(); }
  // The message-only window; null until the thread has made it.
  HWND window() const { return workerWindow_.load(); }

  // Set on the JavaScript thread, called on the worker thread: a handler is
  // never replaced while it runs.
  void setFocusHandler(FocusHandler handler);
  void setKeyHandler(KeyHandler handler);

 private:
  friend void WorkerThreadMain(Worker* worker, HANDLE ready);
  friend LRESULT CALLBACK WorkerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  void reportFocus(const std::optional<FocusContext>& context);
  bool reportKey(const KeyEventData& key);
  void performFocusCapture();
  std::optional<FocusContext> refresh();
  void startFocusPolling(UINT intervalMs);
  void stopFocusPolling();
  void startKeyboardHook();
  void stopKeyboardHook();

  std::mutex handlersMutex_;
  FocusHandler onFocusChange_;
  KeyHandler onKeyDown_;

  std::mutex startMutex_;
  std::thread workerThread_;
  std::atomic<HWND> workerWindow_{nullptr};
  DWORD workerThreadId_ = 0;
  std::atomic<bool> running_{false};

  // Owned by the worker thread.
  std::unique_ptr<FocusSource> focusSource_;
  std::unique_ptr<TextInserter> inserter_;
  KeyHandler keyHandler_;
  HHOOK hook_ = nullptr;  // whether it swallows Tab: hookConsumesKeys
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
