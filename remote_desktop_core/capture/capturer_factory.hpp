#pragma once

#include <memory>

#include "remote_desktop_core/capture/screen_capturer.hpp"

namespace remote_desktop_core::capture {

// Logs how this platform captures (before opening, so also when opening fails), then opens the
// capturer of the primary screen. Errors are of the Capture kind.
error::Result<std::unique_ptr<ScreenCapturer>> create_screen_capturer();

}  // namespace remote_desktop_core::capture
