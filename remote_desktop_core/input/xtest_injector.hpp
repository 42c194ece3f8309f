#pragma once

#include <memory>
#include <string>

#include "remote_desktop_core/input/input_platform.hpp"

namespace remote_desktop_core::input {

// One wheel event turns the X wheel by at most this many clicks (button 4 or 5 presses): X has
// no wheel amount, only clicks, and the peer's delta is unbounded.
inline constexpr int MAX_WHEEL_CLICKS = 10;

// Synthetic input on an X server through the XTest extension, on a connection of its own
// (`display` empty: DISPLAY). Pointer positions are pixels of the primary screen (the area that
// the capturer copies), clamped onto it and read anew at each move; the wheel turns one click per
// 120 of amount, toward zero, at most MAX_WHEEL_CLICKS; keys are the left-hand modifiers and the
// named keys of the current keyboard map. type_text types printable ASCII as exactly that
// character whatever the keyboard's state (layout group, Caps Lock, Num Lock, the event's own
// Shift): through the key and level of the current map that gives it (plan_keystroke), or, when
// no key has it, through a key without symbols that is given the character until the injector
// goes (its mapping is restored then).
error::Result<std::unique_ptr<InputPlatform>> open_xtest_input(const std::string& display = {});

}  // namespace remote_desktop_core::input
