#include "remote_desktop_core/input/screen_coordinates.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace remote_desktop_core::input {
namespace {

struct Case {
  std::int32_t pixel;
  std::int64_t extent;
  std::optional<std::int32_t> clamped;
  std::optional<std::int32_t> normalised;
};

TEST(ScreenCoordinatesTest, ClampedAndNormalisedWithoutOverflow) {
  const Case cases[] = {
      {0, 1920, 0, 0},
      {1919, 1920, 1919, 65535},
      {960, 1920, 960, 32785},  // 960 × 65535 ÷ 1919 = 32784.6
      {1, 3, 1, 32768},         // 32767.5 rounds up
      {100, 1080, 100, 6074},   // 6073.7
      {-1, 1920, 0, 0},
      {INT_MIN, 1920, 0, 0},
      {1920, 1920, 1919, 65535},
      {INT_MAX, 1920, 1919, 65535},
      {0, 1, 0, 0},  // a screen one pixel wide: no division by zero
      {INT_MAX, 1, 0, 0},
      {5, 0, std::nullopt, std::nullopt},
      {5, -3, std::nullopt, std::nullopt},
      {INT_MAX, std::int64_t{1} << 40, INT_MAX, 32767},  // extent taken as 2^32
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_to_screen(c.pixel, c.extent), c.clamped) << c.pixel << " on " << c.extent;
    EXPECT_EQ(normalised_coordinate(c.pixel, c.extent), c.normalised)
        << c.pixel << " on " << c.extent;
  }
}

}  // namespace
}  // namespace remote_desktop_core::input
