#include "remote_desktop_core/capture/frame.hpp"

#include <gtest/gtest.h>

namespace remote_desktop_core::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

Frame frame_of(Bytes data, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
               PixelFormat format) {
  return Frame{.data = std::move(data),
               .timestamp = 0,
               .width = width,
               .height = height,
               .stride = stride,
               .format = format,
               .changed = {},
               .repeated = false};
}

struct RgbCase {
  const char* name;
  Frame frame;
  Bytes expected;
};

TEST(FrameToRgbTest, Layouts) {
  const RgbCase cases[] = {
      {"bgra pixel", frame_of({1, 2, 3, 4}, 1, 1, 4, PixelFormat::Bgra), {3, 2, 1}},
      {"rgba pixel", frame_of({1, 2, 3, 4}, 1, 1, 4, PixelFormat::Rgba), {1, 2, 3}},
      {"rgb copied row by row",
       frame_of({1, 2, 3, 4, 5, 6}, 1, 2, 3, PixelFormat::Rgb),
       {1, 2, 3, 4, 5, 6}},
      // 2x2 with 3 padding bytes per row (0xEE) that must never appear.
      {"padded stride",
       frame_of({10, 20, 30, 0, 11, 21, 31, 0, 0xEE, 0xEE, 0xEE,
                 12, 22, 32, 0, 13, 23, 33, 0, 0xEE, 0xEE, 0xEE},
                2, 2, 11, PixelFormat::Bgra),
       {30, 20, 10, 31, 21, 11, 32, 22, 12, 33, 23, 13}},
      // Short data: the second row's first pixel is cut, the rest is missing -> black.
      {"short data",
       frame_of({10, 20, 30, 0, 11, 21, 31, 0, 12, 22}, 2, 2, 8, PixelFormat::Bgra),
       {30, 20, 10, 31, 21, 11, 0, 0, 0, 0, 0, 0}},
      {"no data at all", frame_of({}, 2, 1, 8, PixelFormat::Rgba), {0, 0, 0, 0, 0, 0}},
      {"zero width", frame_of({1, 2, 3, 4}, 0, 5, 4, PixelFormat::Bgra), {}},
      {"zero height", frame_of({1, 2, 3, 4}, 5, 0, 20, PixelFormat::Bgra), {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frame_to_rgb(c.frame), c.expected) << c.name;
}

TEST(FrameToRgbTest, ExactPixelReachingEndOfDataIsKept) {
  // The last pixel ends exactly at the end of data: inside, not black.
  Frame f = frame_of({0, 0, 0, 0, 7, 8, 9, 0}, 2, 1, 8, PixelFormat::Bgra);
  EXPECT_EQ(frame_to_rgb(f), (Bytes{0, 0, 0, 9, 8, 7}));
  f.data.pop_back();
  EXPECT_EQ(frame_to_rgb(f), (Bytes{0, 0, 0, 0, 0, 0}));
}

TEST(FrameTest, ClockIsMillisecondsSinceEpoch) {
  const auto now = unix_millis_now();
  EXPECT_GT(now, 1'600'000'000'000ull);  // after 2020
  EXPECT_LT(now, 4'000'000'000'000ull);
}

}  // namespace
}  // namespace remote_desktop_core::capture
