#pragma once

#include <cstdint>
#include <vector>

#include "remote_desktop_core/capture/frame.hpp"

namespace remote_desktop_core::encode {

// The encoder's source picture in I420, BT.601 studio range, kept from one frame to the next so
// that only the areas of a frame that changed are converted into it. The conversion (libyuv's)
// rounds where the formulas of rgb_to_i420 truncate: every sample is within 1 of rgb_to_i420's.
// Not thread-safe: one per encoder.
class I420Picture {
 public:
  // Planes for an even `width` and `height` (an odd one is rounded down), black.
  void reset(std::uint32_t width, std::uint32_t height);
  // Which pixels update() converts: those of the frame's changed areas, or all.
  enum class Span { changed, whole };

  // Converts `frame`, at least of the picture's size, into the picture: the areas it lists as
  // changed, and every pixel when it lists none or when the span is whole. An odd last column or
  // row of the frame lies outside the picture; pixels whose bytes lie outside the frame's data are
  // black.
  void update(const capture::Frame& frame, Span span);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint8_t* y() { return planes_.data(); }
  std::uint8_t* u() { return y() + std::size_t{width_} * height_; }
  std::uint8_t* v() { return u() + std::size_t{width_ / 2} * (height_ / 2); }
  // Y, U and V, one after the other.
  const std::vector<std::uint8_t>& planes() const { return planes_; }

 private:
  // The even-aligned area [x0, x1) × [y0, y1) of the frame, which holds all its bytes.
  void convert(const capture::Frame& frame, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
               std::uint32_t y1);
  // The whole picture from a frame whose data is short.
  void convert_short(const capture::Frame& frame);

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> planes_;
};

}  // namespace remote_desktop_core::encode
