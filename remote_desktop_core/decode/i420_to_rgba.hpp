#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "remote_desktop_core/decode/video_decoder.hpp"
#include "remote_desktop_core/decode/yuv_colours.hpp"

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

// I420 to RGBA with the equations of `colours`, in single precision, each channel rounded to
// nearest and clamped to 0..255, alpha 255. With the matrix's Kr and Kb, Kg = 1 - Kr - Kb, and U,
// V of the pixel's 2 × 2 block:
//   R = L + 2 (1 - Kr) C (V - 128)
//   G = L - 2 Kb (1 - Kb) / Kg C (U - 128) - 2 Kr (1 - Kr) / Kg C (V - 128)
//   B = L + 2 (1 - Kb) C (U - 128)
// where studio range has L = 255/219 (Y - 16) and C = 255/224, full range L = Y and C = 1.
// Writes width × height × 4 bytes to `rgba`.
void i420_to_rgba(const I420View& picture, YuvColours colours, std::uint8_t* rgba);

// The picture's RGBA: its own `rgba` when it has it, else its planes converted into `scratch`
// (grown as needed, its earlier bytes overwritten). Empty when the planes are too small for the
// picture's size.
std::span<const std::uint8_t> rgba_of(const DecodedFrame& frame,
                                      std::vector<std::uint8_t>& scratch);

}  // namespace remote_desktop_core::decode
