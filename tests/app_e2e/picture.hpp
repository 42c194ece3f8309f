#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace remote_desktop_app::testing {

// An RGB image as read back from an X window: one 0xRRGGBB value a pixel, rows top to bottom.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
};

// Every channel of `actual` within `tolerance` of `expected`.
bool near_colour(std::uint32_t actual, std::uint32_t expected, int tolerance);

// Writes `picture` as a PNG file; false when it cannot.
bool save_png(const Picture& picture, const std::string& path);

}  // namespace remote_desktop_app::testing
