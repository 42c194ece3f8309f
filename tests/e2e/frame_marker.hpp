#pragma once

// A frame number drawn into the top-left corner of a picture, so that the viewer can tell which
// drawing a decoded picture shows: 16 bits, most significant first, each as one square cell
// (white for 1, black for 0), followed by the same 16 bits inverted. A picture whose second half
// is not the inverse of the first (a half-drawn or smeared marker) carries no marker.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace remote_desktop_core::e2e {

inline constexpr int MARKER_BITS = 16;
inline constexpr int MARKER_CELL = 16;  // pixels
inline constexpr int MARKER_WIDTH = 2 * MARKER_BITS * MARKER_CELL;

// Whether cell `index` (0 .. 2 * MARKER_BITS - 1) of `marker` is white.
inline bool marker_cell_white(std::uint32_t marker, int index) {
  const int bit = index % MARKER_BITS;
  const bool set = ((marker >> (MARKER_BITS - 1 - bit)) & 1U) != 0;
  return index < MARKER_BITS ? set : !set;
}

// The marker of an RGBA picture, read at the centre of each cell.
inline std::optional<std::uint32_t> read_frame_marker(std::span<const std::uint8_t> rgba,
                                                      std::uint32_t width, std::uint32_t height) {
  if (width < static_cast<std::uint32_t>(MARKER_WIDTH) ||
      height < static_cast<std::uint32_t>(MARKER_CELL) ||
      rgba.size() < std::size_t{width} * height * 4) {
    return std::nullopt;
  }
  const std::size_t row = MARKER_CELL / 2;
  auto white = [&](int index) {
    const std::size_t column = static_cast<std::size_t>(index) * MARKER_CELL + MARKER_CELL / 2;
    return rgba[(row * width + column) * 4 + 1] >= 128;  // green
  };
  std::uint32_t marker = 0;
  for (int bit = 0; bit < MARKER_BITS; ++bit) {
    const bool set = white(bit);
    if (set == white(bit + MARKER_BITS)) {
      return std::nullopt;
    }
    marker = (marker << 1) | (set ? 1U : 0U);
  }
  return marker;
}

}  // namespace remote_desktop_core::e2e
