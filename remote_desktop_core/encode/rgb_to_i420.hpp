#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace remote_desktop_core::encode {

// BT.601 studio-range RGB to I420. `rgb` is packed RGB of width × height pixels (at least
// width × height × 3 bytes, rows without padding). Only the even-sized area is converted: width
// and height are rounded down to even, so an odd last column or row is left out. The result
// holds the Y plane (w × h), then U and V (w/2 × h/2 each), w and h being the rounded size.
//
// The integer arithmetic gives exactly the single-precision results of
//   Y = 16 + 66/256 R + 129/256 G + 25/256 B
//   U = 128 - 38/256 R' - 74/256 G' + 112/256 B'
//   V = 128 + 112/256 R' - 94/256 G' - 18/256 B'
// (R', G', B' the means of a 2 × 2 block), clamped and truncated: every product and sum of
// those is a multiple of 1/1024 below 512 and so exact in a float.
std::vector<std::uint8_t> rgb_to_i420(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                      std::uint32_t height);

}  // namespace remote_desktop_core::encode
