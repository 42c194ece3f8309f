#include "remote_desktop_core/encode/i420_picture.hpp"

#include <libyuv/convert.h>

#include <algorithm>
#include <cstring>

#include "remote_desktop_core/encode/rgb_to_i420.hpp"

namespace remote_desktop_core::encode {

void I420Picture::reset(std::uint32_t width, std::uint32_t height) {
  width_ = width & ~1u;
  height_ = height & ~1u;
  const std::size_t luma = std::size_t{width_} * height_;
  planes_.assign(luma * 3 / 2, 128);
  std::fill_n(planes_.begin(), luma, std::uint8_t{16});
}

void I420Picture::update(const capture::Frame& frame, Span span) {
  if (width_ == 0 || height_ == 0)
    return;
  const std::uint64_t bpp = capture::bytes_per_pixel(frame.format);
  // The last byte that the picture's area needs.
  const std::uint64_t needed =
      std::uint64_t{height_ - 1} * frame.stride + std::uint64_t{width_} * bpp;
  if (frame.data.size() < needed || frame.stride < width_ * bpp) {
    convert_short(frame);
    return;
  }
  if (span == Span::whole || frame.changed.empty()) {
    convert(frame, 0, 0, width_, height_);
    return;
  }
  for (const capture::Rect& r : frame.changed) {
    // Whole 2 × 2 blocks: a chroma sample covers four pixels.
    const std::uint32_t x0 = std::min(r.x, width_) & ~1u;
    const std::uint32_t y0 = std::min(r.y, height_) & ~1u;
    const std::uint32_t x1 =
        std::min<std::uint64_t>(std::uint64_t{r.x} + r.width + 1, width_) & ~1u;
    const std::uint32_t y1 =
        std::min<std::uint64_t>(std::uint64_t{r.y} + r.height + 1, height_) & ~1u;
    if (x0 < x1 && y0 < y1)
      convert(frame, x0, y0, x1, y1);
  }
}

void I420Picture::convert(const capture::Frame& frame, std::uint32_t x0, std::uint32_t y0,
                          std::uint32_t x1, std::uint32_t y1) {
  const std::size_t bpp = capture::bytes_per_pixel(frame.format);
  const std::uint8_t* src = frame.data.data() + std::size_t{y0} * frame.stride + x0 * bpp;
  const int stride = static_cast<int>(frame.stride);
  const int half = static_cast<int>(width_ / 2);
  std::uint8_t* dst_y = y() + std::size_t{y0} * width_ + x0;
  std::uint8_t* dst_u = u() + std::size_t{y0 / 2} * (width_ / 2) + x0 / 2;
  std::uint8_t* dst_v = v() + std::size_t{y0 / 2} * (width_ / 2) + x0 / 2;
  const int w = static_cast<int>(x1 - x0);
  const int h = static_cast<int>(y1 - y0);
  const int luma = static_cast<int>(width_);
  // libyuv names formats by the order of a little-endian word: its ARGB is B, G, R, A in
  // memory, its ABGR is R, G, B, A and its RAW is R, G, B.
  switch (frame.format) {
    case capture::PixelFormat::Bgra:
      libyuv::ARGBToI420(src, stride, dst_y, luma, dst_u, half, dst_v, half, w, h);
      break;
    case capture::PixelFormat::Rgba:
      libyuv::ABGRToI420(src, stride, dst_y, luma, dst_u, half, dst_v, half, w, h);
      break;
    case capture::PixelFormat::Rgb:
      libyuv::RAWToI420(src, stride, dst_y, luma, dst_u, half, dst_v, half, w, h);
      break;
  }
}

void I420Picture::convert_short(const capture::Frame& frame) {
  // No capturer makes such a frame: the long way, through packed RGB.
  capture::Frame sized = frame;
  sized.width = width_;
  sized.height = height_;
  const std::vector<std::uint8_t> rgb = capture::frame_to_rgb(sized);
  planes_ = rgb_to_i420(rgb, width_, height_);
}

}  // namespace remote_desktop_core::encode
