#pragma once

#include <array>
#include <cstdint>

namespace remote_desktop_app::shell {

inline constexpr int kWindowIconSize = 16;

// The default window icon: 16 x 16 RGBA, rows top to bottom, four bytes a pixel. A light
// monitor symbol on a dark navy square whose rounded corners fade out.
std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> window_icon_rgba();

}  // namespace remote_desktop_app::shell
