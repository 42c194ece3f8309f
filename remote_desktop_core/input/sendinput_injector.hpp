#pragma once

#include <memory>

#include "remote_desktop_core/input/input_platform.hpp"

namespace remote_desktop_core::input {

// Synthetic input through Win32 SendInput, one input per call. Pointer positions are pixels of
// the primary screen (GetSystemMetrics), normalised to the absolute range 0..65535; the process
// must be DPI aware for these to be the pixels that the capturer copies. Keys go by virtual key
// with their scan code (extended where the key is); text goes as Unicode keystrokes, so it does
// not depend on the keyboard layout or on the modifiers that are down.
std::unique_ptr<InputPlatform> make_sendinput_input();

}  // namespace remote_desktop_core::input
