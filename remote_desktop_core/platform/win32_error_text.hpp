#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace remote_desktop_core::platform {

// The system's message for an HRESULT followed by the code, "Access is denied. (0x80070005)", or
// the code alone, "0x887A0027", when the system has no message for it.
std::string hresult_text(HRESULT code);

// The same for a Win32 error code from GetLastError, as its HRESULT.
std::string last_error_text(DWORD code);

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring to_utf16(std::string_view text);
std::string to_utf8(std::wstring_view text);

}  // namespace remote_desktop_core::platform
