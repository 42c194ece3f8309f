#pragma once

#include <array>
#include <cstdint>

#include "remote_desktop_core/capture/frame.hpp"

// Synthetic desktop pictures for the codec tests and benchmarks, BGRA as the capturer makes them.
namespace remote_desktop_core::test_pictures {

using Rgb = std::array<std::uint8_t, 3>;

template <class F>  // F(x, y) -> Rgb
capture::Frame make_frame(std::uint32_t width, std::uint32_t height, F&& colour_at,
                          std::uint64_t timestamp = 0) {
  capture::Frame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.timestamp = timestamp;
  frame.format = capture::PixelFormat::Bgra;
  frame.data.resize(std::size_t{frame.stride} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgb c = colour_at(x, y);
      std::uint8_t* p = frame.data.data() + std::size_t{y} * frame.stride + std::size_t{x} * 4;
      p[0] = c[2];
      p[1] = c[1];
      p[2] = c[0];
      p[3] = 255;
    }
  }
  return frame;
}

inline capture::Frame flat_frame(std::uint32_t width, std::uint32_t height, Rgb colour) {
  return make_frame(width, height, [&](std::uint32_t, std::uint32_t) { return colour; });
}

// A small deterministic hash, so pictures need no random engine.
inline std::uint32_t mix(std::uint32_t a, std::uint32_t b) {
  std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// Whether pixel (gx, gy) of an 8 × 16 character cell is inked for this glyph: up to seven
// one-pixel strokes (three bars, four half-height stems) inside a 5 × 9 box, like a coarse font.
inline bool glyph_pixel(std::uint32_t glyph, std::uint32_t gx, std::uint32_t gy) {
  if (gx < 1 || gx > 5 || gy < 4 || gy > 12)
    return false;
  const std::uint32_t x = gx - 1, y = gy - 4;
  const bool bar = (y == 0 && glyph & 1) || (y == 4 && glyph & 2) || (y == 8 && glyph & 4);
  const bool left = x == 0 && ((y <= 4 && glyph & 8) || (y >= 4 && glyph & 16));
  const bool right = x == 4 && ((y <= 4 && glyph & 32) || (y >= 4 && glyph & 64));
  return bar || left || right;
}

// A text-like desktop: a light window with lines of dark glyphs, a title bar with a caption,
// a coloured side panel with icons. `edit` changes a few glyphs on the first line (as typing
// does), so that consecutive pictures differ slightly.
inline capture::Frame desktop_frame(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t edit = 0, std::uint64_t timestamp = 0) {
  constexpr std::uint32_t TITLE = 28, PANEL = 180, CELL_W = 8, CELL_H = 16;
  return make_frame(
      width, height,
      [&](std::uint32_t x, std::uint32_t y) -> Rgb {
        if (y < TITLE) {
          // Title bar: a light caption and three buttons on the right.
          if (x + 3 * TITLE >= width)
            return ((x / TITLE) % 2) ? Rgb{200, 60, 50} : Rgb{70, 90, 140};
          const bool caption = x < 320 && glyph_pixel(mix(x / CELL_W, 99), x % CELL_W, y - 6);
          return caption ? Rgb{235, 235, 240} : Rgb{40, 60, 110};
        }
        if (x < PANEL) {
          // Side panel: a soft gradient and square icons of assorted colours.
          const std::uint32_t iy = (y - TITLE) % 48, ix = x % 60;
          if (iy > 8 && iy < 40 && ix > 14 && ix < 46) {
            const std::uint32_t k = mix(x / 60, (y - TITLE) / 48);
            return Rgb{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8),
                       static_cast<std::uint8_t>(k >> 16)};
          }
          return Rgb{static_cast<std::uint8_t>(60 + y * 40 / height), 70, 90};
        }
        // Text: lines of words in 8 × 16 cells, a blank line after every sixth, links in blue.
        const std::uint32_t col = (x - PANEL) / CELL_W, row = (y - TITLE) / CELL_H;
        const bool blank = row % 7 == 6 || mix(col, row) % 6 == 0 || col > 150 + mix(row, 1) % 60;
        const std::uint32_t glyph = mix(col, row + (row == 0 && col < 24 ? edit * 977 : 0));
        if (!blank && glyph_pixel(glyph, (x - PANEL) % CELL_W, (y - TITLE) % CELL_H))
          return (row % 9 == 4) ? Rgb{20, 80, 170} : Rgb{30, 30, 35};
        return Rgb{245, 245, 242};
      },
      timestamp);
}

}  // namespace remote_desktop_core::test_pictures
