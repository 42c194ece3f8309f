#include "remote_desktop_app/shell/window_icon.hpp"

#include <algorithm>
#include <cmath>

namespace remote_desktop_app::shell {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr Rgb NAVY{0x1A, 0x2A, 0x44};
constexpr Rgb LIGHT{0xE8, 0xEC, 0xF2};
constexpr Rgb SCREEN{0x2F, 0x4B, 0x7A};

// Coverage of the rounded square at the pixel centre (x, y): 1 inside, fading to 0 over one
// pixel at the rounded corners.
double coverage(int x, int y) {
  constexpr double radius = 4.0;
  constexpr double low = radius;
  constexpr double high = WINDOW_ICON_SIZE - radius;
  const double cx = std::clamp(x + 0.5, low, high);
  const double cy = std::clamp(y + 0.5, low, high);
  const double distance = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
  return std::clamp(radius + 0.5 - distance, 0.0, 1.0);
}

Rgb colour_at(int x, int y) {
  const bool in_monitor = x >= 2 && x <= 13 && y >= 3 && y <= 10;
  if (in_monitor) {
    const bool frame = x == 2 || x == 13 || y == 3 || y == 10;
    return frame ? LIGHT : SCREEN;
  }
  const bool neck = y == 11 && (x == 7 || x == 8);
  const bool base = y == 12 && x >= 5 && x <= 10;
  return neck || base ? LIGHT : NAVY;
}

}  // namespace

std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> window_icon_rgba() {
  std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> pixels{};
  for (int y = 0; y < WINDOW_ICON_SIZE; ++y) {
    for (int x = 0; x < WINDOW_ICON_SIZE; ++x) {
      const Rgb c = colour_at(x, y);
      std::uint8_t* p = &pixels[static_cast<std::size_t>((y * WINDOW_ICON_SIZE + x) * 4)];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = static_cast<std::uint8_t>(std::lround(coverage(x, y) * 255.0));
    }
  }
  return pixels;
}

}  // namespace remote_desktop_app::shell
