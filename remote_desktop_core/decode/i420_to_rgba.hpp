#pragma once

#include <cstddef>
#include <cstdint>

namespace remote_desktop_core::decode {

// A decoded I420 picture as the codec hands it out: chroma planes at half resolution in both
// directions (rounded up), each plane with its own stride.
struct I420View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t y_stride = 0;
  std::size_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Studio-range BT.601 to RGBA, the inverse of the encoder's conversion, in single precision,
// each channel rounded to nearest and clamped to 0..255, alpha 255. With L = 1.164383 (Y - 16):
//   R = L + 1.596027 (V - 128), G = L - 0.391762 (U - 128) - 0.812968 (V - 128),
//   B = L + 2.017232 (U - 128)
// with U and V of the pixel's 2 × 2 block. Writes width × height × 4 bytes to `rgba`.
void i420_to_rgba(const I420View& picture, std::uint8_t* rgba);

}  // namespace remote_desktop_core::decode
