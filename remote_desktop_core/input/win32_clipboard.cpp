#include "remote_desktop_core/input/win32_clipboard.hpp"

#include <windows.h>

#include <cstring>
#include <thread>

#include "remote_desktop_core/platform/win32_error_text.hpp"

namespace remote_desktop_core::input {
namespace {

using error::CoreError;

CoreError last_error() {
  return CoreError::input(platform::last_error_text(GetLastError()));
}

// Open while it lives; the clipboard is closed on every path out.
class OpenClipboardScope {
 public:
  explicit OpenClipboardScope(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (OpenClipboard(nullptr)) {
        open_ = true;
        return;
      }
      error_ = GetLastError();
      if (std::chrono::steady_clock::now() >= deadline)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~OpenClipboardScope() {
    if (open_)
      CloseClipboard();
  }
  OpenClipboardScope(const OpenClipboardScope&) = delete;
  OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;

  bool open() const { return open_; }
  CoreError error() const { return CoreError::input(platform::last_error_text(error_)); }

 private:
  bool open_ = false;
  DWORD error_ = 0;
};

// Global memory that goes back to the system unless the clipboard took it.
class GlobalText {
 public:
  explicit GlobalText(std::size_t bytes) : handle_(GlobalAlloc(GMEM_MOVEABLE, bytes)) {}
  ~GlobalText() {
    if (handle_)
      GlobalFree(handle_);
  }
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;

  HGLOBAL get() const { return handle_; }
  HGLOBAL release() { return std::exchange(handle_, nullptr); }

 private:
  HGLOBAL handle_;
};

class Win32Clipboard final : public Clipboard {
 public:
  explicit Win32Clipboard(std::chrono::milliseconds open_timeout) : open_timeout_(open_timeout) {}

  error::Result<std::string> get_text() override {
    OpenClipboardScope scope(open_timeout_);
    if (!scope.open())
      return scope.error();
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data)
      return last_error();
    const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
    if (!text)
      return last_error();
    // The text ends at its terminator or at the end of the block, whichever comes first.
    const std::size_t units = GlobalSize(data) / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < units && text[length] != L'\0')
      ++length;
    std::string utf8 = platform::to_utf8(std::wstring_view(text, length));
    GlobalUnlock(data);
    return utf8;
  }

  error::Result<void> set_text(std::string_view text) override {
    const std::wstring wide = platform::to_utf16(text);
    GlobalText memory((wide.size() + 1) * sizeof(wchar_t));
    if (!memory.get())
      return last_error();
    auto* target = static_cast<wchar_t*>(GlobalLock(memory.get()));
    if (!target)
      return last_error();
    std::memcpy(target, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(memory.get());

    OpenClipboardScope scope(open_timeout_);
    if (!scope.open())
      return scope.error();
    if (!EmptyClipboard())
      return last_error();
    if (!SetClipboardData(CF_UNICODETEXT, memory.get()))
      return last_error();
    memory.release();  // the clipboard owns it now
    return {};
  }

 private:
  std::chrono::milliseconds open_timeout_;
};

}  // namespace

std::unique_ptr<Clipboard> make_win32_clipboard(std::chrono::milliseconds open_timeout) {
  return std::make_unique<Win32Clipboard>(open_timeout);
}

}  // namespace remote_desktop_core::input
