#pragma once

#include <cstdint>
#include <vector>

namespace remote_desktop_core::capture {

// Layout of a Frame's pixels. The capturer produces Bgra only.
enum class PixelFormat : std::uint8_t { Bgra = 0, Rgba = 1, Rgb = 2 };

// A rectangle of a frame, in pixels from its top left corner.
struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One captured desktop image. Rows from the top, each `stride` bytes after the previous one.
// A capturer's frame holds exactly stride × height bytes; consumers must not rely on it.
struct Frame {
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp = 0;  // wall clock, milliseconds since the Unix epoch
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  PixelFormat format = PixelFormat::Bgra;
  // Where the picture may differ from the capturer's previous frame; empty means anywhere. A
  // consumer that was given every earlier frame of the capturer needs only these areas, the rest
  // of `data` repeats what it has seen.
  std::vector<Rect> changed;
  // Nothing changed since the capturer's previous frame: `data` is empty and the picture is that
  // frame's, of the same size; the timestamp is new.
  bool repeated = false;
};

std::uint32_t bytes_per_pixel(PixelFormat format);

// Packed RGB, exactly width × height × 3 bytes. Pixels whose bytes do not lie entirely inside
// `data` are black; stride padding is never read. Never fails.
std::vector<std::uint8_t> frame_to_rgb(const Frame& frame);

// The wall clock in milliseconds since the Unix epoch, truncated; 0 before the epoch.
std::uint64_t unix_millis_now();

}  // namespace remote_desktop_core::capture
