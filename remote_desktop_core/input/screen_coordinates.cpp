#include "remote_desktop_core/input/screen_coordinates.hpp"

#include <algorithm>

namespace remote_desktop_core::input {

std::optional<std::int32_t> clamp_to_screen(std::int32_t pixel, std::int64_t extent) {
  if (extent <= 0)
    return std::nullopt;
  const std::int64_t last = std::min<std::int64_t>(extent - 1, INT32_MAX);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(pixel, 0, last));
}

std::optional<std::int32_t> normalised_coordinate(std::int32_t pixel, std::int64_t extent) {
  const auto clamped = clamp_to_screen(pixel, extent);
  if (!clamped)
    return std::nullopt;
  // A screen is never wider than the 32-bit range: this keeps 2 × last from overflowing.
  const std::int64_t last = std::min<std::int64_t>(extent, std::int64_t{1} << 32) - 1;
  if (last == 0)
    return 0;
  // Rounded to the nearest, halves up: (2 × p × 65535 + last) ÷ (2 × last).
  const std::int64_t p = *clamped;
  return static_cast<std::int32_t>((2 * p * 65535 + last) / (2 * last));
}

}  // namespace remote_desktop_core::input
