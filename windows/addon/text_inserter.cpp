#include "text_inserter.hpp"

#include <cstring>

#include "completion/synthetic_marker.hpp"
#include "input_state.hpp"
#include "nudgewise/worker_rules.hpp"

namespace nudgewise::win {
namespace {

// How long the target may take to read the offered text after Ctrl+V
// (measured 100-300 ms), and to close the clipboard after reading it.
constexpr DWORD pasteReadTimeoutMs = 2000;
constexpr DWORD clipboardBusyTimeoutMs = 1000;
// How long clipboard monitors get to look at the new clipboard (and find
// nothing) before Ctrl+V.
constexpr DWORD monitorSettleMs = 20;

HGLOBAL globalCopy(const void* bytes, size_t size) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  if (memory == nullptr) return nullptr;
  void* target = GlobalLock(memory);
  if (target == nullptr) {
    GlobalFree(memory);
    return nullptr;
  }
  std::memcpy(target, bytes, size);
  GlobalUnlock(memory);
  return memory;
}

// Asks clipboard history and other monitors that honour it to leave the
// clipboard alone.
void markExcludedFromMonitors() {
  static const UINT excludeFromMonitors = RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
  if (excludeFromMonitors == 0) return;
  const DWORD marker = 0;
  HGLOBAL memory = globalCopy(&marker, sizeof marker);
  if (memory != nullptr && SetClipboardData(excludeFromMonitors, memory) == nullptr) GlobalFree(memory);
}

DWORD focusedProcess() {
  DWORD process = 0;
  if (HWND focus = FocusedWindow()) GetWindowThreadProcessId(focus, &process);
  return process;
}

// Every key with the scan code the keyboard sends for it, so that targets
// that look at scan codes see a real Ctrl+V.
void sendPasteKeys(const HeldModifierKeys& held) {
  const std::vector<SyntheticKey> keys = PasteKeySequence(held);
  std::vector<INPUT> inputs(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const UINT scan = MapVirtualKeyW(keys[i].virtualKey, MAPVK_VK_TO_VSC_EX);
    inputs[i].type = INPUT_KEYBOARD;
    inputs[i].ki.wVk = keys[i].virtualKey;
    inputs[i].ki.wScan = static_cast<WORD>(scan & 0xFF);
    inputs[i].ki.dwFlags = (keys[i].up ? KEYEVENTF_KEYUP : 0) | ((scan & 0xFF00) != 0 ? KEYEVENTF_EXTENDEDKEY : 0);
    inputs[i].ki.dwExtraInfo = completion::syntheticEventMarker;
  }
  // One call: no key of the user's comes between the release of a modifier
  // and its press again.
  SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

}  // namespace

std::vector<TextInserter::SavedFormat> TextInserter::saveClipboard() {
  std::vector<SavedFormat> saved;
  for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
    if (!IsMemoryClipboardFormat(format)) continue;
    HANDLE data = GetClipboardData(format);
    if (data == nullptr) continue;
    const SIZE_T size = GlobalSize(data);
    const void* bytes = size != 0 ? GlobalLock(data) : nullptr;
    if (bytes == nullptr) continue;
    SavedFormat copy{format, {}};
    copy.bytes.assign(static_cast<const unsigned char*>(bytes), static_cast<const unsigned char*>(bytes) + size);
    GlobalUnlock(data);
    saved.push_back(std::move(copy));
  }
  return saved;
}

void TextInserter::restoreClipboard(const std::vector<SavedFormat>& saved) {
  for (const SavedFormat& entry : saved) {
    HGLOBAL memory = globalCopy(entry.bytes.data(), entry.bytes.size());
    if (memory != nullptr && SetClipboardData(entry.format, memory) == nullptr) GlobalFree(memory);
  }
}

bool TextInserter::renderPendingText() {
  HGLOBAL memory = globalCopy(pending_.c_str(), (pending_.size() + 1) * sizeof(wchar_t));
  if (memory == nullptr) return false;
  if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
    GlobalFree(memory);
    return false;
  }
  return true;
}

void TextInserter::answerRenderRequest() {
  // The reader holds the clipboard open; the window it named tells who it is.
  HWND reader = GetOpenClipboardWindow();
  DWORD readerProcess = 0;
  if (reader != nullptr) GetWindowThreadProcessId(reader, &readerProcess);
  const RenderDecision decision =
      DecideRenderRequest(pasteSent_, ClassifyClipboardReader(reader != nullptr, readerProcess, targetProcess_));
  // Rendering nothing leaves the text unrendered, so the next read asks
  // again; once rendered, later reads no longer reach this window.
  if (decision.render && renderPendingText() && decision.targetTook) targetTook_ = true;
}

bool TextInserter::handleClipboardMessage(UINT message, WPARAM wParam) {
  switch (message) {
    case WM_RENDERFORMAT:
      if (offered_ && wParam == CF_UNICODETEXT) answerRenderRequest();
      return true;
    case WM_RENDERALLFORMATS:
      // The window goes while its text is still offered: leave the text
      // behind, as a clipboard owner must.
      if (offered_ && OpenClipboard(owner_)) {
        if (GetClipboardOwner() == owner_ && renderPendingText()) targetTook_ = true;
        CloseClipboard();
      }
      return true;
    case WM_DESTROYCLIPBOARD:
      offered_ = false;
      pending_.clear();
      return true;
    default:
      return false;
  }
}

void TextInserter::handleSentMessages(DWORD timeoutMs, bool stopWhenTaken) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (offered_ && !(stopWhenTaken && targetTook_)) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_SENDMESSAGE, 0);
    // Handles every sent message waiting (render requests) and leaves
    // posted commands queued for the message loop.
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

bool TextInserter::openClipboardWithin(DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (!OpenClipboard(owner_)) {
    if (GetTickCount64() >= deadline) return false;
    MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_SENDMESSAGE, 0);
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  return true;
}

bool TextInserter::insertViaPaste(std::string_view utf8) {
  const std::string text = WithoutCarriageReturns(utf8);
  if (text.empty()) return false;
  WideString wide = Utf8ToWide(text);
  if (wide.empty()) return false;
  if (!OpenClipboard(owner_)) return false;

  const std::vector<SavedFormat> saved = saveClipboard();
  EmptyClipboard();
  // Offered by delayed rendering: the target's read reaches this thread as
  // WM_RENDERFORMAT, which tells when the user's clipboard may come back.
  pending_ = std::move(wide);
  offered_ = true;
  pasteSent_ = false;
  targetTook_ = false;
  SetClipboardData(CF_UNICODETEXT, nullptr);
  // The offered text stays out of the user's history.
  markExcludedFromMonitors();
  CloseClipboard();

  // Clipboard monitors read a new clipboard at once, and a target that
  // pastes while one holds the clipboard open pastes nothing: let them read
  // (they get nothing before Ctrl+V) and close the clipboard again.
  handleSentMessages(monitorSettleMs, false);
  if (offered_ && openClipboardWithin(clipboardBusyTimeoutMs)) CloseClipboard();

  targetProcess_ = focusedProcess();
  pasteSent_ = true;
  sendPasteKeys(ReadHeldModifierKeys());
  handleSentMessages(pasteReadTimeoutMs, true);

  // The reader holds the clipboard open while it copies the text. When
  // another program took the clipboard meanwhile, its content stays; when
  // the clipboard cannot be opened, the text stays offered.
  if (offered_ && openClipboardWithin(clipboardBusyTimeoutMs)) {
    if (GetClipboardOwner() == owner_) {
      EmptyClipboard();
      restoreClipboard(saved);
      // Already in the user's history once: not again after every insertion.
      markExcludedFromMonitors();
    }
    CloseClipboard();
  }
  return true;
}

}  // namespace nudgewise::win
