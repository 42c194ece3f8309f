#include "remote_desktop_core/platform/win32_error_text.hpp"

#include <fmt/format.h>

namespace remote_desktop_core::platform {

std::wstring to_utf16(std::string_view text) {
  if (text.empty())
    return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
  return out;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty())
    return {};
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

std::string hresult_text(HRESULT code) {
  const auto value = static_cast<unsigned long>(code);
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(value), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view message(buffer ? buffer : L"", buffer ? length : 0);
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  std::string text = message.empty() ? fmt::format("0x{:08X}", value)
                                     : fmt::format("{} (0x{:08X})", to_utf8(message), value);
  if (buffer)
    LocalFree(buffer);
  return text;
}

std::string last_error_text(DWORD code) {
  return hresult_text(HRESULT_FROM_WIN32(code));
}

}  // namespace remote_desktop_core::platform
