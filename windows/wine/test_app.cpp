// The tests' Windows application.
//
//   nwtestapp window DIR      a window with a single-line edit box, a
//                             multi-line edit box and a pure red square.
//                             It writes DIR\ready (the red square's centre
//                             in screen pixels), DIR\single.txt and
//                             DIR\multi.txt (each box's text, UTF-8, on every
//                             change) and DIR\keys.txt (one line per key-down
//                             message it receives: vk ctrl alt shift scan),
//                             and follows DIR\command ("focus single",
//                             "focus multi", "clear", "monitor": a clipboard
//                             monitor as clip-monitor DIR, on a thread of its
//                             own in this process).
//   nwtestapp clip-text TEXT  puts TEXT on the clipboard
//   nwtestapp clip-image      puts a 2x2 DIB image on the clipboard
//   nwtestapp clip-formats N  puts N formats on the clipboard: the Unicode
//                             text "N formats" and N-1 registered formats of
//                             4 KB each
//   nwtestapp clip-dump FILE  writes one line per clipboard format
//                             ("format size hash", and the name of a
//                             registered one), then "text" and the Unicode
//                             text when there is one
//   nwtestapp clip-hold MS FILE  holds the clipboard open for MS ms, writing
//                             FILE once it is open
//   nwtestapp clip-monitor DIR [no-window]
//                             reads the Unicode text at once on every
//                             clipboard change, as clipboard history tools
//                             do (but ignoring the marker that asks monitors
//                             to leave a clipboard alone), opening the
//                             clipboard with its window or (no-window) with
//                             none, writing DIR\monitor once listening and
//                             adding a line for every read ("read TEXT", then
//                             " excluded" when the marker was there; "read
//                             nothing" when no text came)
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "nudgewise/text.hpp"

namespace {

using nudgewise::win::WideToUtf8;

std::wstring folder;
HWND singleEdit = nullptr;
HWND multiEdit = nullptr;
constexpr int redLeft = 400, redTop = 40, redSize = 100;
constexpr UINT_PTR commandTimer = 1;

void writeFile(const std::wstring& name, const std::string& content, bool append = false) {
  const std::wstring path = folder + L"\\" + name;
  const std::wstring temporary = path + L".tmp";
  if (append) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return;
  }
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::string windowText(HWND window) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return WideToUtf8(text);
}

int runMonitor(HINSTANCE instance);

void followCommand() {
  const std::wstring path = folder + L"\\command";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char buffer[64] = {};
  DWORD read = 0;
  ReadFile(file, buffer, sizeof buffer - 1, &read, nullptr);
  CloseHandle(file);
  DeleteFileW(path.c_str());
  const std::string command(buffer, read);
  if (command.starts_with("focus single")) SetFocus(singleEdit);
  if (command.starts_with("focus multi")) SetFocus(multiEdit);
  if (command.starts_with("monitor")) {
    std::thread([] { runMonitor(GetModuleHandleW(nullptr)); }).detach();
  }
  if (command.starts_with("clear")) {
    SetWindowTextW(singleEdit, L"");
    SetWindowTextW(multiEdit, L"");
  }
  writeFile(L"command.done", command);
}

// The window manager may move the window after it appears: the centre is
// written again whenever it moves.
void writeRedCentre(HWND window) {
  static POINT written = {-1, -1};
  POINT centre = {redLeft + redSize / 2, redTop + redSize / 2};
  ClientToScreen(window, &centre);
  if (centre.x == written.x && centre.y == written.y) return;
  written = centre;
  char ready[64];
  std::snprintf(ready, sizeof ready, "%ld %ld\n", centre.x, centre.y);
  writeFile(L"ready", ready);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (HIWORD(wParam) == EN_CHANGE) {
        const HWND edit = reinterpret_cast<HWND>(lParam);
        writeFile(edit == singleEdit ? L"single.txt" : L"multi.txt", windowText(edit));
      }
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(window, &paint);
      RECT red = {redLeft, redTop, redLeft + redSize, redTop + redSize};
      HBRUSH brush = CreateSolidBrush(RGB(255, 0, 0));
      FillRect(dc, &red, brush);
      DeleteObject(brush);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_TIMER:
      writeRedCentre(window);
      followCommand();
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

int runWindow(HINSTANCE instance) {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = instance;
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  windowClass.lpszClassName = L"NudgewiseTestApp";
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Nudgewise test", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                0, 0, 640, 400, nullptr, nullptr, instance, nullptr);
  singleEdit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 10, 10, 300,
                               24, window, reinterpret_cast<HMENU>(1), instance, nullptr);
  multiEdit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                              WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN | WS_VSCROLL, 10, 50, 300, 150,
                              window, reinterpret_cast<HMENU>(2), instance, nullptr);
  SetForegroundWindow(window);
  SetFocus(singleEdit);
  UpdateWindow(window);
  SetTimer(window, commandTimer, 20, nullptr);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN) {
      char line[64];
      std::snprintf(line, sizeof line, "%u %d %d %d %u\n", static_cast<unsigned>(message.wParam),
                    (GetKeyState(VK_CONTROL) & 0x8000) != 0, (GetKeyState(VK_MENU) & 0x8000) != 0,
                    (GetKeyState(VK_SHIFT) & 0x8000) != 0, static_cast<unsigned>(message.lParam >> 16 & 0x1FF));
      writeFile(L"keys.txt", line, true);
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}

bool openClipboard() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (OpenClipboard(nullptr)) return true;
    Sleep(10);
  }
  return false;
}

bool putOnClipboard(UINT format, const void* bytes, size_t size) {
  if (!openClipboard()) return false;
  EmptyClipboard();
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
  std::memcpy(GlobalLock(memory), bytes, size);
  GlobalUnlock(memory);
  const bool put = SetClipboardData(format, memory) != nullptr;
  CloseClipboard();
  return put;
}

int clipImage() {
  struct {
    BITMAPINFOHEADER header;
    uint32_t pixels[4];
  } dib = {};
  dib.header.biSize = sizeof(BITMAPINFOHEADER);
  dib.header.biWidth = 2;
  dib.header.biHeight = 2;
  dib.header.biPlanes = 1;
  dib.header.biBitCount = 32;
  dib.header.biCompression = BI_RGB;
  dib.pixels[0] = 0x00FF0000;
  dib.pixels[1] = 0x0000FF00;
  dib.pixels[2] = 0x000000FF;
  dib.pixels[3] = 0x00123456;
  return putOnClipboard(CF_DIB, &dib, sizeof dib) ? 0 : 1;
}

int clipDump(const wchar_t* path) {
  if (!openClipboard()) return 1;
  std::string dump;
  std::string text;
  bool hasText = false;
  for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
    if (format == CF_BITMAP || format == CF_ENHMETAFILE || format == CF_METAFILEPICT || format == CF_PALETTE) {
      dump += std::to_string(format) + " handle\n";
      continue;
    }
    HANDLE data = GetClipboardData(format);
    const SIZE_T size = data != nullptr ? GlobalSize(data) : 0;
    const auto* bytes = size != 0 ? static_cast<const unsigned char*>(GlobalLock(data)) : nullptr;
    uint32_t hash = 2166136261u;
    for (SIZE_T i = 0; bytes != nullptr && i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    if (bytes != nullptr && format == CF_UNICODETEXT) {
      hasText = true;
      text = WideToUtf8(reinterpret_cast<const wchar_t*>(bytes));
    }
    if (bytes != nullptr) GlobalUnlock(data);
    wchar_t name[128] = {};
    const int named = format >= 0xC000 ? GetClipboardFormatNameW(format, name, 128) : 0;
    dump += std::to_string(format) + " " + std::to_string(size) + " " + std::to_string(hash) +
            (named > 0 ? " " + WideToUtf8(name) : std::string()) + "\n";
  }
  CloseClipboard();
  if (hasText) dump += "text\n" + text;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, dump.data(), static_cast<DWORD>(dump.size()), &written, nullptr);
  CloseHandle(file);
  return 0;
}

int clipHold(int milliseconds, const wchar_t* path) {
  if (!openClipboard()) return 1;
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, "open\n", 5, &written, nullptr);
  CloseHandle(file);
  Sleep(static_cast<DWORD>(milliseconds));
  CloseClipboard();
  return 0;
}

bool monitorNamesWindow = true;

LRESULT CALLBACK monitorProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_CLIPBOARDUPDATE) return DefWindowProcW(window, message, wParam, lParam);
  if (OpenClipboard(monitorNamesWindow ? window : nullptr)) {
    const bool excluded =
        IsClipboardFormatAvailable(RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing"));
    std::string line = "read nothing\n";
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
      if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
        line = "read " + WideToUtf8(text) + (excluded ? " excluded\n" : "\n");
        GlobalUnlock(data);
      }
    }
    CloseClipboard();
    writeFile(L"monitor", line, true);
  }
  return 0;
}

// Listens on a window of the calling thread until the process ends.
int runMonitor(HINSTANCE instance) {
  WNDCLASSW windowClass = {};
  windowClass.lpfnWndProc = monitorProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = L"NudgewiseTestMonitor";
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                                nullptr);
  if (!AddClipboardFormatListener(window)) return 1;
  writeFile(L"monitor", "listening\n");
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}

int clipFormats(int count) {
  if (count < 1 || !openClipboard()) return 1;
  EmptyClipboard();
  const std::wstring text = std::to_wstring(count) + L" formats";
  bool put = true;
  const auto add = [&](UINT format, const void* bytes, size_t size) {
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
    std::memcpy(GlobalLock(memory), bytes, size);
    GlobalUnlock(memory);
    put = put && SetClipboardData(format, memory) != nullptr;
  };
  add(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  std::string block(4096, '\0');
  for (int i = 1; i < count; ++i) {
    for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>(i * 31 + j);
    add(RegisterClipboardFormatW((L"NudgewiseTestFormat" + std::to_wstring(i)).c_str()), block.data(), block.size());
  }
  CloseClipboard();
  return put ? 0 : 1;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  const std::wstring mode = count > 1 ? arguments[1] : L"";
  if (mode == L"window" && count > 2) {
    folder = arguments[2];
    return runWindow(instance);
  }
  if (mode == L"clip-text" && count > 2) {
    const std::wstring text = arguments[2];
    return putOnClipboard(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t)) ? 0 : 1;
  }
  if (mode == L"clip-image") return clipImage();
  if (mode == L"clip-dump" && count > 2) return clipDump(arguments[2]);
  if (mode == L"clip-formats" && count > 2) return clipFormats(_wtoi(arguments[2]));
  if (mode == L"clip-monitor" && count > 2) {
    folder = arguments[2];
    monitorNamesWindow = !(count > 3 && std::wstring(arguments[3]) == L"no-window");
    return runMonitor(instance);
  }
  if (mode == L"clip-hold" && count > 3) return clipHold(_wtoi(arguments[2]), arguments[3]);
  return 2;
}
