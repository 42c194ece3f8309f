#pragma once

#include <chrono>
#include <memory>

#include "remote_desktop_core/input/clipboard.hpp"

namespace remote_desktop_core::input {

// The Windows clipboard as Unicode text (CF_UNICODETEXT), opened anew for every call and closed
// after it. A clipboard that another program holds open is tried again every 10 ms, up to
// `open_timeout`, then the call fails with the system's error text.
std::unique_ptr<Clipboard> make_win32_clipboard(
    std::chrono::milliseconds open_timeout = std::chrono::milliseconds(500));

}  // namespace remote_desktop_core::input
