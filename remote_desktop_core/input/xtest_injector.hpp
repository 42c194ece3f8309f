#pragma once

#include <memory>
#include <string>

#include "remote_desktop_core/input/input_platform.hpp"

namespace remote_desktop_core::input {

// One wheel event turns the X wheel by at most this many clicks (button 4 or 5 presses): X has
// no wheel amount, only clicks, and the peer's delta is unbounded.
inline constexpr int kMaxWheelClicks = 10;

// Synthetic input on an X server through the XTest extension, on a connection of its own
// (`display` empty: DISPLAY). Pointer positions are pixels of the primary screen (the area that
// the capturer copies), clamped onto it and read anew at each move; the wheel turns one click per
// 120 of amount, toward zero, at most kMaxWheelClicks; keys are the left-hand modifiers and the
// named keys of the current keyboard map. type_text types printable ASCII through the key that
// produces the character at its first or second level, adding Shift when the second level needs
// it and Shift is not down already.
error::Result<std::unique_ptr<InputPlatform>> open_xtest_input(const std::string& display = {});

}  // namespace remote_desktop_core::input
