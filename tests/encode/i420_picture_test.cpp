#include "remote_desktop_core/encode/i420_picture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "remote_desktop_core/encode/rgb_to_i420.hpp"
#include "tests/encode/reference_i420.hpp"
#include "tests/encode/test_pictures.hpp"

namespace remote_desktop_core::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;
using capture::Frame;
using capture::PixelFormat;
using capture::Rect;

// The largest difference between two samples at the same place.
int largest_difference(const Bytes& a, const Bytes& b) {
  EXPECT_EQ(a.size(), b.size());
  int largest = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
  return largest;
}

// Packed RGB as a frame of `format`, each row followed by `padding` bytes of 0xEE.
Frame frame_of(const Bytes& rgb, std::uint32_t width, std::uint32_t height, PixelFormat format,
               std::uint32_t padding = 0) {
  const std::uint32_t bpp = capture::bytes_per_pixel(format);
  Frame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * bpp + padding;
  frame.format = format;
  frame.data.assign(std::size_t{frame.stride} * height, 0xEE);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    std::uint8_t* p = frame.data.data() + i / width * frame.stride + i % width * bpp;
    const std::uint8_t* c = rgb.data() + 3 * i;
    if (format == PixelFormat::Bgra) {
      p[0] = c[2], p[1] = c[1], p[2] = c[0], p[3] = 0xFF;
    } else {
      p[0] = c[0], p[1] = c[1], p[2] = c[2];
      if (bpp == 4)
        p[3] = 0xFF;
    }
  }
  return frame;
}

Bytes converted(const Frame& frame) {
  I420Picture picture;
  picture.reset(frame.width, frame.height);
  picture.update(frame, I420Picture::Span::whole);
  return picture.planes();
}

// Every one of the 2^24 colours appears once, scrambled so that each 2 × 2 block mixes four
// unrelated colours: every sample lies within 1 of the formulas'.
TEST(I420PictureTest, EveryColourIsWithinOneOfTheFormulas) {
  constexpr std::uint32_t SIDE = 4096;
  Bytes rgb(std::size_t{SIDE} * SIDE * 3);
  for (std::uint32_t i = 0; i < SIDE * SIDE; ++i) {
    const std::uint32_t c = (i * 2654435761u) & 0xFFFFFFu;  // odd multiplier: a bijection
    rgb[3 * std::size_t{i}] = static_cast<std::uint8_t>(c >> 16);
    rgb[3 * std::size_t{i} + 1] = static_cast<std::uint8_t>(c >> 8);
    rgb[3 * std::size_t{i} + 2] = static_cast<std::uint8_t>(c);
  }
  EXPECT_LE(largest_difference(converted(frame_of(rgb, SIDE, SIDE, PixelFormat::Bgra)),
                               test_pictures::float_i420(rgb, SIDE, SIDE)),
            1);
}

// Each layout, with and without row padding, on the blocks that mix the extremes of each
// channel; flat black and white keep their exact values.
TEST(I420PictureTest, EveryLayoutIsWithinOneOfTheFormulas) {
  const std::uint8_t levels[] = {0, 1, 127, 128, 254, 255};
  Bytes row;
  for (std::uint8_t r : levels)
    for (std::uint8_t g : levels)
      for (std::uint8_t b : levels)
        row.insert(row.end(), {r, g, b});
  const std::uint32_t width = static_cast<std::uint32_t>(row.size() / 3);
  Bytes rgb = row;  // the row and its mirror below, so every block pairs them differently
  for (std::uint32_t i = width; i-- > 0;)
    rgb.insert(rgb.end(), row.begin() + 3 * i, row.begin() + 3 * i + 3);
  const Bytes reference = test_pictures::float_i420(rgb, width, 2);
  for (const PixelFormat format : {PixelFormat::Bgra, PixelFormat::Rgba, PixelFormat::Rgb}) {
    for (const std::uint32_t padding : {0u, 7u}) {
      SCOPED_TRACE(testing::Message() << "format " << int(format) << ", padding " << padding);
      EXPECT_LE(largest_difference(converted(frame_of(rgb, width, 2, format, padding)), reference),
                1);
      EXPECT_EQ(converted(frame_of(Bytes(12, 0), 2, 2, format, padding)),
                (Bytes{16, 16, 16, 16, 128, 128}));
      EXPECT_EQ(converted(frame_of(Bytes(12, 255), 2, 2, format, padding)),
                (Bytes{235, 235, 235, 235, 128, 128}));
    }
  }
}

// Of a frame after the first, only the 2 × 2 blocks that hold its changed areas are read: the
// rest of its data may hold anything, and the picture still equals a whole conversion of the
// screen as it is.
TEST(I420PictureTest, LaterFramesConvertOnlyTheirChangedAreas) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::vector<Rect> changed;
  };
  const Case cases[] = {
      {"odd corners", 64, 48, {{5, 7, 10, 9}}},
      {"two areas", 64, 48, {{0, 0, 3, 3}, {40, 30, 24, 18}}},
      {"beyond the edge", 64, 48, {{60, 44, 100, 100}}},
      {"odd-sized frame", 63, 47, {{61, 45, 2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame before = test_pictures::desktop_frame(c.width, c.height, 0);
    // The screen now: the changed areas in other colours.
    Frame now = before;
    auto inside = [&](std::uint32_t x, std::uint32_t y, bool whole_blocks) {
      for (const Rect& r : c.changed) {
        const std::uint32_t x0 = whole_blocks ? r.x & ~1u : r.x;
        const std::uint32_t y0 = whole_blocks ? r.y & ~1u : r.y;
        const std::uint32_t x1 = whole_blocks ? (r.x + r.width + 1) & ~1u : r.x + r.width;
        const std::uint32_t y1 = whole_blocks ? (r.y + r.height + 1) & ~1u : r.y + r.height;
        if (x >= x0 && x < x1 && y >= y0 && y < y1)
          return true;
      }
      return false;
    };
    Frame given = now;
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        std::uint8_t* p = now.data.data() + std::size_t{y} * now.stride + x * 4;
        if (inside(x, y, false))
          p[0] ^= 0x5A, p[1] ^= 0xA5, p[2] ^= 0x3C;
        std::uint8_t* q = given.data.data() + std::size_t{y} * given.stride + x * 4;
        const std::uint8_t white[4] = {255, 255, 255, 255};
        std::memcpy(q, inside(x, y, true) ? p : white, 4);
      }
    }
    given.changed = c.changed;

    I420Picture picture;
    picture.reset(c.width, c.height);
    picture.update(
        before, I420Picture::Span::changed);  // everything: nothing was converted yet at this size
    picture.update(given, I420Picture::Span::changed);
    EXPECT_EQ(picture.planes(), converted(now));
  }
}

// A frame whose data ends early is black where its pixels are missing, as frame_to_rgb makes it.
TEST(I420PictureTest, MissingPixelsAreBlack) {
  Frame frame = test_pictures::desktop_frame(16, 8, 0);
  frame.data.resize(frame.data.size() / 2 + 10);
  const Bytes expected = rgb_to_i420(capture::frame_to_rgb(frame), 16, 8);
  EXPECT_EQ(converted(frame), expected);
  EXPECT_EQ(expected[16 * 8 - 1], 16) << "the last row is black";
}

}  // namespace
}  // namespace remote_desktop_core::encode
