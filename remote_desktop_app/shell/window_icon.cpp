#include "remote_desktop_app/shell/window_icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace remote_desktop_app::shell {

namespace {

struct Rgb {
  double r, g, b;
};

constexpr Rgb NAVY{0x1A, 0x2A, 0x44};
constexpr Rgb LIGHT{0xE8, 0xEC, 0xF2};
constexpr Rgb SCREEN{0x2F, 0x4B, 0x7A};

struct Box {
  double x0, y0, x1, y1;
  double radius;
};

// Coverage of the rounded box at the pixel centre (px, py), from its signed distance: 1 inside,
// fading to 0 over one pixel at the edge. Edges on whole pixels come out exactly 0 or 1.
double coverage(const Box& box, double px, double py) {
  const double half_w = (box.x1 - box.x0) / 2;
  const double half_h = (box.y1 - box.y0) / 2;
  const double qx = std::abs(px - (box.x0 + half_w)) - (half_w - box.radius);
  const double qy = std::abs(py - (box.y0 + half_h)) - (half_h - box.radius);
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  const double distance = outside + std::min(std::max(qx, qy), 0.0) - box.radius;
  return std::clamp(0.5 - distance, 0.0, 1.0);
}

Rgb mix(Rgb under, Rgb over, double amount) {
  return {under.r + (over.r - under.r) * amount, under.g + (over.g - under.g) * amount,
          under.b + (over.b - under.b) * amount};
}

std::uint8_t byte(double value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
}

}  // namespace

std::vector<std::uint8_t> icon_rgba(int size) {
  // The picture is laid out on a 16-unit grid; sizes are multiples of 16, so every edge falls
  // on a whole pixel. Line widths grow more slowly than the grid, and the monitor's corners and
  // the foot's ends round off once there are pixels for it: not the 16-pixel picture blown up.
  const double n = size;
  const double unit = n / 16;
  const double line = std::max(1.0, std::round(n / 20));
  const bool rounded = size >= 32;

  const Box square{0, 0, n, n, 4 * unit};
  const Box monitor{2 * unit, 3 * unit, 14 * unit, 11 * unit, rounded ? n / 32 : 0};
  const Box screen{monitor.x0 + line, monitor.y0 + line, monitor.x1 - line, monitor.y1 - line,
                   std::max(0.0, monitor.radius - line)};
  const Box neck{n / 2 - line, monitor.y1, n / 2 + line, 12 * unit, 0};
  const Box foot{5 * unit, 12 * unit, 11 * unit, 12 * unit + line, rounded ? line / 2 : 0};

  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double px = x + 0.5;
      const double py = y + 0.5;
      Rgb c = mix(NAVY, LIGHT, coverage(monitor, px, py));
      c = mix(c, SCREEN, coverage(screen, px, py));
      c = mix(c, LIGHT, std::max(coverage(neck, px, py), coverage(foot, px, py)));
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = byte(c.r);
      p[1] = byte(c.g);
      p[2] = byte(c.b);
      p[3] = byte(coverage(square, px, py) * 255.0);
    }
  }
  return pixels;
}

std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> window_icon_rgba() {
  const std::vector<std::uint8_t> drawn = icon_rgba(WINDOW_ICON_SIZE);
  std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> pixels{};
  std::copy(drawn.begin(), drawn.end(), pixels.begin());
  return pixels;
}

}  // namespace remote_desktop_app::shell
