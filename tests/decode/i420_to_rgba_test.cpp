#include "remote_desktop_core/decode/i420_to_rgba.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace remote_desktop_core::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The conversion pixel by pixel as written, in single precision.
std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
}
void reference_pixel(float y, float u, float v, std::uint8_t* out) {
  const float l = 1.164383f * (y - 16.0f);
  out[0] = to_byte(l + 1.596027f * (v - 128.0f));
  out[1] = to_byte(l - 0.391762f * (u - 128.0f) - 0.812968f * (v - 128.0f));
  out[2] = to_byte(l + 2.017232f * (u - 128.0f));
  out[3] = 255;
}
Bytes reference(const I420View& p) {
  Bytes out(std::size_t{p.width} * p.height * 4);
  for (std::size_t y = 0; y < p.height; ++y)
    for (std::size_t x = 0; x < p.width; ++x)
      reference_pixel(p.y[y * p.y_stride + x], p.u[y / 2 * p.uv_stride + x / 2],
                      p.v[y / 2 * p.uv_stride + x / 2], &out[(y * p.width + x) * 4]);
  return out;
}

// Every (Y, U, V) triple once: each 2 × 2 block has one (U, V) pair and four luma values, and
// the 65,536 pairs repeat 64 times with the next four luma values each time.
TEST(I420ToRgbaTest, MatchesFormulaForEveryTriple) {
  constexpr std::size_t kSide = 4096, kHalf = kSide / 2;
  Bytes y(kSide * kSide), u(kHalf * kHalf), v(kHalf * kHalf);
  for (std::size_t cy = 0; cy < kHalf; ++cy) {
    for (std::size_t cx = 0; cx < kHalf; ++cx) {
      const std::size_t c = cy * kHalf + cx;
      u[c] = static_cast<std::uint8_t>(c);
      v[c] = static_cast<std::uint8_t>(c >> 8);
      const auto luma = static_cast<std::uint8_t>((c >> 16) * 4);
      y[2 * cy * kSide + 2 * cx] = luma;
      y[2 * cy * kSide + 2 * cx + 1] = luma + 1;
      y[(2 * cy + 1) * kSide + 2 * cx] = luma + 2;
      y[(2 * cy + 1) * kSide + 2 * cx + 1] = luma + 3;
    }
  }
  const I420View picture{y.data(), u.data(), v.data(), kSide, kHalf, kSide, kSide};
  Bytes fast(kSide * kSide * 4);
  i420_to_rgba(picture, fast.data());
  const Bytes slow = reference(picture);
  const auto mismatch = std::mismatch(fast.begin(), fast.end(), slow.begin());
  EXPECT_EQ(mismatch.first, fast.end())
      << "first difference at byte " << (mismatch.first - fast.begin());
}

struct ShapeCase {
  std::uint32_t width, height;
  std::size_t y_stride, uv_stride;
};

// Odd sizes take the last chroma sample of each row and column; padding in the strides is
// never read into the picture.
TEST(I420ToRgbaTest, OddSizesAndPaddedStrides) {
  const ShapeCase cases[] = {{1, 1, 1, 1}, {5, 3, 5, 3}, {5, 3, 16, 8}, {33, 17, 48, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const std::size_t chroma_rows = (c.height + 1) / 2;
    Bytes y(c.y_stride * c.height), u(c.uv_stride * chroma_rows), v(c.uv_stride * chroma_rows);
    for (std::size_t i = 0; i < y.size(); ++i)
      y[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t i = 0; i < u.size(); ++i)
      u[i] = static_cast<std::uint8_t>(i * 91 + 5);
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<std::uint8_t>(i * 53 + 200);
    const I420View picture{y.data(),    u.data(), v.data(), c.y_stride,
                           c.uv_stride, c.width,  c.height};
    Bytes out(std::size_t{c.width} * c.height * 4 + 8, 0xAB);  // 8 guard bytes
    i420_to_rgba(picture, out.data());
    const Bytes expected = reference(picture);
    EXPECT_EQ(Bytes(out.begin(), out.end() - 8), expected);
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(8, 0xAB));
  }
}

}  // namespace
}  // namespace remote_desktop_core::decode
