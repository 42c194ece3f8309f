#include "remote_desktop_core/encode/rgb_to_i420.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tests/encode/reference_i420.hpp"

namespace remote_desktop_core::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_pictures::float_i420;

struct ColourCase {
  const char* name;
  std::uint8_t r, g, b;
  std::uint8_t y, u, v;
};

TEST(RgbToI420Test, FlatColoursGiveStudioRangeValues) {
  const ColourCase cases[] = {
      {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
      {"red", 255, 0, 0, 81, 90, 239},   {"green", 0, 255, 0, 144, 54, 34},
      {"blue", 0, 0, 255, 40, 239, 110}, {"grey", 128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases) {
    Bytes rgb;
    for (int i = 0; i < 4 * 2; ++i)
      rgb.insert(rgb.end(), {c.r, c.g, c.b});
    // 4 × 2 pixels: a Y plane of 8, two chroma samples per plane.
    EXPECT_EQ(rgb_to_i420(rgb, 4, 2),
              (Bytes{c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.y, c.u, c.u, c.v, c.v}))
        << c.name;
  }
}

TEST(RgbToI420Test, ChromaIsTheMeanOfEachBlock) {
  // Black, white, red and blue: means R 127.5, G 63.75, B 127.5, so
  // U = 128 - 18.926 - 18.428 + 55.781 = 146.43 and V = 128 + 55.781 - 23.408 - 8.965 = 151.41.
  const Bytes rgb{0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255};
  EXPECT_EQ(rgb_to_i420(rgb, 2, 2), (Bytes{16, 235, 81, 40, 146, 151}));
}

// Every one of the 2^24 colours appears once, scrambled so that each 2 × 2 block mixes four
// unrelated colours; the integer form must agree with the float form on every sample.
TEST(RgbToI420Test, IntegerFormMatchesFloatFormForEveryColour) {
  constexpr std::uint32_t SIDE = 4096;
  Bytes rgb(std::size_t{SIDE} * SIDE * 3);
  for (std::uint32_t i = 0; i < SIDE * SIDE; ++i) {
    const std::uint32_t c = (i * 2654435761u) & 0xFFFFFFu;  // odd multiplier: a bijection
    rgb[3 * std::size_t{i}] = static_cast<std::uint8_t>(c >> 16);
    rgb[3 * std::size_t{i} + 1] = static_cast<std::uint8_t>(c >> 8);
    rgb[3 * std::size_t{i} + 2] = static_cast<std::uint8_t>(c);
  }
  const Bytes fast = rgb_to_i420(rgb, SIDE, SIDE);
  const Bytes slow = float_i420(rgb, SIDE, SIDE);
  ASSERT_EQ(fast.size(), slow.size());
  const auto mismatch = std::mismatch(fast.begin(), fast.end(), slow.begin());
  EXPECT_EQ(mismatch.first, fast.end())
      << "first difference at byte " << (mismatch.first - fast.begin());
}

// The extremes of each chroma numerator come from blocks of one saturated colour; a block that
// mixes extremes reaches the odd sums that truncation is most sensitive to.
TEST(RgbToI420Test, IntegerFormMatchesFloatFormOnExtremeBlocks) {
  const std::uint8_t levels[] = {0, 1, 127, 128, 254, 255};
  Bytes rgb;
  std::uint32_t pixels = 0;
  for (std::uint8_t r : levels)
    for (std::uint8_t g : levels)
      for (std::uint8_t b : levels) {
        rgb.insert(rgb.end(), {r, g, b});
        ++pixels;
      }
  // 216 colours as one row of 216 and its mirror below, so every block pairs them differently.
  Bytes two_rows = rgb;
  for (std::uint32_t i = pixels; i-- > 0;)
    two_rows.insert(two_rows.end(), rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3);
  EXPECT_EQ(rgb_to_i420(two_rows, pixels, 2), float_i420(two_rows, pixels, 2));
}

TEST(RgbToI420Test, OddSizeConvertsTheEvenArea) {
  // 3 × 3: the last column and row are white and must not reach the 2 × 2 result.
  Bytes rgb(27, 0);
  for (int i : {2, 5, 6, 7, 8})
    for (int c = 0; c < 3; ++c)
      rgb[3 * i + c] = 255;
  EXPECT_EQ(rgb_to_i420(rgb, 3, 3), (Bytes{16, 16, 16, 16, 128, 128}));
  EXPECT_EQ(rgb_to_i420(Bytes(3, 0), 1, 1), Bytes{});
}

}  // namespace
}  // namespace remote_desktop_core::encode
