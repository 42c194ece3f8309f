#pragma once

// The counter that glass_painter draws on the sharing screen and glass_watcher reads back from
// the viewer's window: two rows of MARKER_BITS square cells in the screen's top-left corner, the
// counter's Gray code in the upper row (white for 1, most significant bit first) and its inverse
// in the lower one. Consecutive values differ in one cell per row, and a picture in which any
// column does not hold one white and one black cell (half drawn, smeared, or no marker at all)
// carries no value. Cells are large enough to survive the viewer's scaling of the screen into
// its window (1920 / 24 = 80 pixels, about 37 in a 900 x 600 window).

#include <cstdint>

namespace glass {

inline constexpr int MARKER_BITS = 16;
inline constexpr std::uint32_t MARKER_VALUES = 1U << MARKER_BITS;

struct MarkerGeometry {
  int cell = 0;    // side of one cell, in screen pixels
  int origin = 0;  // left and top of the first cell: a margin of paper keeps the edges white

  explicit MarkerGeometry(int screen_width) : cell(screen_width / 24), origin(screen_width / 96) {}
  int width() const { return MARKER_BITS * cell; }
  int height() const { return 2 * cell; }
  // Centre of cell `column` of `row` (0 upper, 1 lower).
  double centre_x(int column) const { return origin + (column + 0.5) * cell; }
  double centre_y(int row) const { return origin + (row + 0.5) * cell; }
};

inline std::uint32_t gray_code(std::uint32_t value) {
  return (value ^ (value >> 1)) & (MARKER_VALUES - 1);
}

inline std::uint32_t from_gray_code(std::uint32_t gray) {
  std::uint32_t value = gray;
  for (int shift = 1; shift < MARKER_BITS; shift <<= 1)
    value ^= value >> shift;
  return value & (MARKER_VALUES - 1);
}

// Whether the upper row's cell `column` is white for `value`.
inline bool upper_cell_white(std::uint32_t value, int column) {
  return ((gray_code(value) >> (MARKER_BITS - 1 - column)) & 1U) != 0;
}

}  // namespace glass
