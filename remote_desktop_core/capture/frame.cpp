#include "remote_desktop_core/capture/frame.hpp"

#include <chrono>

namespace remote_desktop_core::capture {

std::uint32_t bytes_per_pixel(PixelFormat format) { return format == PixelFormat::Rgb ? 3 : 4; }

std::vector<std::uint8_t> frame_to_rgb(const Frame& frame) {
  const std::uint64_t bpp = bytes_per_pixel(frame.format);
  const std::uint64_t width = frame.width;
  const std::uint64_t height = frame.height;
  const std::uint64_t size = frame.data.size();
  std::vector<std::uint8_t> out(width * height * 3);
  const bool bgra = frame.format == PixelFormat::Bgra;
  std::uint8_t* dst = out.data();
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint64_t row = y * frame.stride;
    for (std::uint64_t x = 0; x < width; ++x, dst += 3) {
      const std::uint64_t o = row + x * bpp;
      if (o + bpp > size) continue;  // already black
      const std::uint8_t* p = frame.data.data() + o;
      dst[0] = bgra ? p[2] : p[0];
      dst[1] = p[1];
      dst[2] = bgra ? p[0] : p[2];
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
