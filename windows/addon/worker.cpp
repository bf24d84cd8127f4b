#include "worker.hpp"

#include <system_error>

#include "nudgewise/worker_rules.hpp"

namespace nudgewise::win {
namespace {

constexpr wchar_t windowClassName[] = L"NudgewiseWorkerWnd";
constexpr DWORD startTimeoutMs = 5000;

}  // namespace

Worker& GetWorker() {
  static Worker* worker = new Worker();
  return *worker;
}

void Worker::setFocusHandler(FocusHandler handler) {
  std::lock_guard lock(focusHandlerMutex_);
  onFocusChange_ = std::move(handler);
}

void Worker::setKeyHandler(KeyHandler handler) {
  std::lock_guard lock(keyHandlerMutex_);
  onKeyDown_ = std::move(handler);
}

void Worker::reportFocus(const std::optional<FocusContext>& context) {
  std::lock_guard lock(focusHandlerMutex_);
  if (onFocusChange_) onFocusChange_(context);
}

bool Worker::reportKey(const KeyEventData& key) {
  std::lock_guard lock(keyHandlerMutex_);
  return onKeyDown_ ? onKeyDown_(key) : false;
}

void Worker::EnsureStarted() {
  std::lock_guard lock(startMutex_);
  if (!running_.load()) {
    // The thread runs this module's code until the process ends: keep the
    // module loaded, so that no unload has to stop and join it under the
    // loader lock.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&GetWorker), &self);
    running_.exchange(true);
    if (!StartThreadAndWait(workerThread_, startTimeoutMs, [this](HANDLE ready) { WorkerThreadMain(this, ready); })) {
      // No thread: the worker stays stopped and commands are dropped; a
      // later call tries again.
      running_.store(false);
      return;
    }
  }
  hookThread_.EnsureStarted([this](const KeyEventData& key) { return reportKey(key); }, startTimeoutMs);
}

namespace {

// Carries out a sent command unless its sender gave up first; the command
// is finished in every case, with its failure value when the work threw.
template <typename Command, typename Work>
void runSentCommand(LPARAM lParam, Work work) {
  std::unique_ptr<SentCommandBox<Command>> box(reinterpret_cast<SentCommandBox<Command>*>(lParam));
  if (!box || !*box || !(*box)->begin()) return;
  Command& command = **box;
  decltype(work(command)) result{};
  try {
    result = work(command);
  } catch (...) {
    // An allocation that failed: the failure value.
  }
  command.finish(std::move(result));
}

}  // namespace

LRESULT CALLBACK WorkerWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Nothing may leave the system's callback: a command that cannot be
  // carried out (an allocation failed) is dropped.
  try {
    return HandleWorkerMessage(window, message, wParam, lParam);
  } catch (...) {
    return 0;
  }
}

LRESULT HandleWorkerMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Worker& worker = GetWorker();
  if (worker.inserter_ && worker.inserter_->handleClipboardMessage(message, wParam)) return 0;
  switch (message) {
    case MsgStartFocusPolling:
      worker.startFocusPolling(static_cast<UINT>(wParam));
      return 0;
    case MsgStopFocusPolling:
      worker.stopFocusPolling();
      return 0;
    case MsgRefreshFocusNow:
      runSentCommand<RefreshCommand>(lParam, [&](RefreshCommand&) { return worker.refresh(); });
      return 0;
    case MsgInsertText:
      runSentCommand<InsertCommand>(lParam, [&](InsertCommand& command) {
        return worker.inserter_ && worker.inserter_->insertViaPaste(command.text);
      });
      return 0;
    case MsgSetIgnoredIdentifier: {
      std::unique_ptr<std::string> identifier(reinterpret_cast<std::string*>(wParam));
      worker.ignoredBundleIdentifier_ = identifier ? std::move(*identifier) : std::string();
      return 0;
    }
    case MsgQuitWorker:
      PostQuitMessage(0);
      return 0;
    case WM_TIMER:
      if (wParam == FocusPollTimerId) worker.performFocusCapture();
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

void Worker::startFocusPolling(UINT intervalMs) {
  HWND window = workerWindow_.load();
  if (pollTimerActive_ != 0) KillTimer(window, FocusPollTimerId);
  performFocusCapture();
  pollTimerActive_ = SetTimer(window, FocusPollTimerId, intervalMs, nullptr);
}

void Worker::stopFocusPolling() {
  if (pollTimerActive_ == 0) return;
  KillTimer(workerWindow_.load(), FocusPollTimerId);
  pollTimerActive_ = 0;
}

void Worker::performFocusCapture() {
  if (!focusSource_) return;
  auto resolution = focusSource_->resolve(ignoredBundleIdentifier_);
  // Too late to be true still: the next tick looks again.
  if (!resolution) return;
  const std::optional<FocusContext>& context = *resolution;
  switch (ClassifyFocusChange(context, lastContext_, lastElementId_)) {
    case FocusReport::Nothing:
      return;
    case FocusReport::SameElementChanged:
      break;
    case FocusReport::FocusMoved:
      lastElementId_ = context ? context->elementId : std::string();
      break;
  }
  lastContext_ = context;
  reportFocus(context);
}

std::optional<FocusContext> Worker::refresh() {
  if (!focusSource_) return lastContext_;
  auto resolution = focusSource_->resolve(ignoredBundleIdentifier_);
  // A refresh that ran out of time knows nothing, not even that the last
  // context still holds.
  if (!resolution) return std::nullopt;
  std::optional<FocusContext>& context = *resolution;
  if (!context) return lastContext_;
  lastContext_ = context;
  return context;
}

void WorkerThreadMain(Worker* worker, HANDLE ready) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  worker->focusSource_ = MakeFocusSource();

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = WorkerWndProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = windowClassName;
  RegisterClassW(&windowClass);  // a class left by an earlier start serves as it is
  HWND window = CreateWindowExW(0, windowClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  worker->inserter_ = std::make_unique<TextInserter>(window);
  worker->workerWindow_.store(window);
  worker->workerThreadId_ = GetCurrentThreadId();
  if (ready != nullptr) {
    SetEvent(ready);
    CloseHandle(ready);
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  worker->stopFocusPolling();
  worker->workerWindow_.store(nullptr);
  DestroyWindow(window);
  worker->inserter_.reset();
  // UI Automation objects go while their apartment still exists.
  worker->focusSource_.reset();
  worker->lastContext_.reset();
  if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace nudgewise::win
