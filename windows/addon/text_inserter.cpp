#include "text_inserter.hpp"

#include <cstring>

#include "completion/synthetic_marker.hpp"
#include "nudgewise/worker_rules.hpp"

namespace nudgewise::win {
namespace {

// How long the target may take to read the offered text after Ctrl+V
// (measured 100-300 ms), and to close the clipboard after reading it.
constexpr DWORD pasteReadTimeoutMs = 2000;
constexpr DWORD clipboardBusyTimeoutMs = 1000;
// How long clipboard monitors get to read the offered text before Ctrl+V.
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

bool readerIsTarget() {
  HWND reader = GetOpenClipboardWindow();
  HWND foreground = GetForegroundWindow();
  if (reader == nullptr || foreground == nullptr) return true;
  DWORD readerProcess = 0, foregroundProcess = 0;
  GetWindowThreadProcessId(reader, &readerProcess);
  GetWindowThreadProcessId(foreground, &foregroundProcess);
  return readerProcess == foregroundProcess;
}

void sendPasteKeys() {
  INPUT inputs[4] = {};
  const WORD keys[4] = {VK_CONTROL, 'V', 'V', VK_CONTROL};
  for (int i = 0; i < 4; ++i) {
    inputs[i].type = INPUT_KEYBOARD;
    inputs[i].ki.wVk = keys[i];
    inputs[i].ki.dwFlags = i >= 2 ? KEYEVENTF_KEYUP : 0;
    inputs[i].ki.dwExtraInfo = completion::syntheticEventMarker;
  }
  SendInput(4, inputs, sizeof(INPUT));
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

bool TextInserter::handleClipboardMessage(UINT message, WPARAM wParam) {
  switch (message) {
    case WM_RENDERFORMAT:
      // The clipboard is already open by the reader: only set the data.
      // A clipboard monitor may read it first; only the target's read
      // (a window of the foreground process, or a reader that names no
      // window) lets the user's clipboard come back.
      if (offered_ && wParam == CF_UNICODETEXT && renderPendingText()) {
        (readerIsTarget() ? rendered_ : readByMonitor_) = true;
      }
      return true;
    case WM_RENDERALLFORMATS:
      // The window goes while its text is still offered: leave the text
      // behind, as a clipboard owner must.
      if (offered_ && OpenClipboard(owner_)) {
        if (GetClipboardOwner() == owner_ && renderPendingText()) rendered_ = true;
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

void TextInserter::handleSentMessages(DWORD timeoutMs, bool stopWhenRead) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (offered_ && !(stopWhenRead && rendered_)) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return;
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_SENDMESSAGE, 0);
    // Handles every sent message waiting (render requests, the keyboard
    // hook) and leaves posted commands queued for the message loop.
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
  rendered_ = false;
  SetClipboardData(CF_UNICODETEXT, nullptr);
  // Clipboard history and other monitors that honour this marker leave the
  // offered text alone: it stays out of the user's history, and the first
  // read is the target's.
  static const UINT excludeFromMonitors = RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing");
  const DWORD marker = 0;
  if (HGLOBAL memory = globalCopy(&marker, sizeof marker); memory != nullptr &&
      (excludeFromMonitors == 0 || SetClipboardData(excludeFromMonitors, memory) == nullptr)) {
    GlobalFree(memory);
  }
  CloseClipboard();

  // Clipboard monitors (history tools) read a new clipboard at once, and a
  // target that pastes while one holds the clipboard open pastes nothing:
  // let them read, and let one that did close the clipboard again.
  readByMonitor_ = false;
  handleSentMessages(monitorSettleMs, false);
  if (readByMonitor_ && openClipboardWithin(clipboardBusyTimeoutMs)) CloseClipboard();

  sendPasteKeys();
  handleSentMessages(pasteReadTimeoutMs, true);

  // The reader holds the clipboard open while it copies the text. When
  // another program took the clipboard meanwhile, its content stays; when
  // the clipboard cannot be opened, the text stays offered.
  if (offered_ && openClipboardWithin(clipboardBusyTimeoutMs)) {
    if (GetClipboardOwner() == owner_) {
      EmptyClipboard();
      restoreClipboard(saved);
    }
    CloseClipboard();
  }
  return true;
}

}  // namespace nudgewise::win
