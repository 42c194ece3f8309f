#pragma once

#include <cstdint>
#include <optional>

namespace remote_desktop_core::input {

// Pointer positions come from the peer, so any value may arrive; these never overflow or divide
// by zero. Nothing means the screen reports no size along that axis.

// `pixel` clamped onto a screen `extent` pixels long: 0 .. extent − 1.
std::optional<std::int32_t> clamp_to_screen(std::int32_t pixel, std::int64_t extent);

// The absolute coordinate 0..65535 of SendInput for `pixel` on a screen `extent` pixels long:
// pixel × 65535 ÷ (extent − 1) rounded to the nearest integer, the pixel first clamped onto the
// screen; 0 on a screen one pixel long.
std::optional<std::int32_t> normalised_coordinate(std::int32_t pixel, std::int64_t extent);

}  // namespace remote_desktop_core::input
