#include "remote_desktop_core/capture/frame.hpp"

#include <algorithm>
#include <chrono>

namespace remote_desktop_core::capture {
namespace {

// One row of pixels that lie wholly inside the data; branch-free so the compiler vectorises it.
template <std::uint64_t Bpp, bool Bgra>
void copy_row(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t pixels) {
  for (std::uint64_t x = 0; x < pixels; ++x) {
    const std::uint8_t* p = src + x * Bpp;
    dst[3 * x + 0] = Bgra ? p[2] : p[0];
    dst[3 * x + 1] = p[1];
    dst[3 * x + 2] = Bgra ? p[0] : p[2];
  }
}

}  // namespace

std::uint32_t bytes_per_pixel(PixelFormat format) { return format == PixelFormat::Rgb ? 3 : 4; }

std::vector<std::uint8_t> frame_to_rgb(const Frame& frame) {
  const std::uint64_t bpp = bytes_per_pixel(frame.format);
  const std::uint64_t width = frame.width;
  const std::uint64_t height = frame.height;
  const std::uint64_t size = frame.data.size();
  std::vector<std::uint8_t> out(width * height * 3);  // black where data is missing
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint64_t row = y * frame.stride;
    // Pixels of this row whose bytes lie entirely inside the data.
    const std::uint64_t inside = row >= size ? 0 : std::min(width, (size - row) / bpp);
    if (inside == 0) continue;
    const std::uint8_t* src = frame.data.data() + row;
    std::uint8_t* dst = out.data() + y * width * 3;
    switch (frame.format) {
      case PixelFormat::Bgra: copy_row<4, true>(src, dst, inside); break;
      case PixelFormat::Rgba: copy_row<4, false>(src, dst, inside); break;
      case PixelFormat::Rgb: copy_row<3, false>(src, dst, inside); break;
    }
  }
  return out;
}

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace remote_desktop_core::capture
