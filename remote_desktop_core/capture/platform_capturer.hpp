#pragma once

#include <memory>
#include <string_view>

#include "remote_desktop_core/capture/screen_capturer.hpp"

namespace remote_desktop_core::capture {

// Implemented by the platform's capturer file, which CMake chooses.

// How this platform captures, as the factory logs it.
std::string_view platform_capture_method();
// Opens the platform's capturer of the primary screen.
error::Result<std::unique_ptr<ScreenCapturer>> open_platform_capturer();

}  // namespace remote_desktop_core::capture
