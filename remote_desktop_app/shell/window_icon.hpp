#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace remote_desktop_app::shell {

inline constexpr int WINDOW_ICON_SIZE = 16;

// The sizes the picture is drawn at: the window's icon set, the icon files and the Windows
// icon group.
inline constexpr std::array<int, 6> ICON_SIZES{16, 32, 48, 64, 128, 256};

// The application's picture, a light monitor symbol on a dark navy square whose rounded corners
// fade out, drawn for `size` pixels square (a multiple of 16): RGBA, rows top to bottom, four
// bytes a pixel. Lines stay thin and edges sharp at every size.
std::vector<std::uint8_t> icon_rgba(int size);

// The default window icon: the picture at 16 x 16.
std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> window_icon_rgba();

}  // namespace remote_desktop_app::shell
