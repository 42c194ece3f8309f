#pragma once

#include <array>
#include <cstdint>

namespace remote_desktop_app::shell {

inline constexpr int WINDOW_ICON_SIZE = 16;

// The default window icon: 16 x 16 RGBA, rows top to bottom, four bytes a pixel. A light
// monitor symbol on a dark navy square whose rounded corners fade out.
std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> window_icon_rgba();

}  // namespace remote_desktop_app::shell
