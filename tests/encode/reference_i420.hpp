#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

// The RGB to I420 conversion as the formulas write it, with single-precision coefficients,
// clamped and truncated: the reference of the conversion tests.
namespace remote_desktop_core::test_pictures {

inline std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}
inline std::uint8_t float_y(float r, float g, float b) {
  return to_byte(16.0f + 0.2578125f * r + 0.50390625f * g + 0.09765625f * b);
}
inline std::uint8_t float_u(float r, float g, float b) {
  return to_byte(128.0f - 0.1484375f * r - 0.2890625f * g + 0.4375f * b);
}
inline std::uint8_t float_v(float r, float g, float b) {
  return to_byte(128.0f + 0.4375f * r - 0.3671875f * g - 0.0703125f * b);
}

inline std::vector<std::uint8_t> float_i420(const std::vector<std::uint8_t>& rgb,
                                            std::uint32_t width, std::uint32_t height) {
  const std::uint32_t w = width & ~1u, h = height & ~1u;
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
  auto at = [&](std::uint32_t x, std::uint32_t y, int c) -> float {
    return rgb[(std::size_t{y} * width + x) * 3 + c];
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out[std::size_t{y} * w + x] = float_y(at(x, y, 0), at(x, y, 1), at(x, y, 2));
  std::uint8_t* u = out.data() + std::size_t{w} * h;
  std::uint8_t* v = u + std::size_t{w / 2} * (h / 2);
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      float mean[3];
      for (int c = 0; c < 3; ++c) {
        mean[c] = (at(2 * x, 2 * y, c) + at(2 * x + 1, 2 * y, c) + at(2 * x, 2 * y + 1, c) +
                   at(2 * x + 1, 2 * y + 1, c)) /
                  4.0f;
      }
      u[std::size_t{y} * (w / 2) + x] = float_u(mean[0], mean[1], mean[2]);
      v[std::size_t{y} * (w / 2) + x] = float_v(mean[0], mean[1], mean[2]);
    }
  }
  return out;
}

}  // namespace remote_desktop_core::test_pictures
