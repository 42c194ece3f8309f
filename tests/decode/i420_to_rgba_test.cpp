#include "remote_desktop_core/decode/i420_to_rgba.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace remote_desktop_core::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Standard {
  const char* name;
  YuvColours colours;
  double kr, kb;           // the matrix's luma weights of red and blue
  double black, luma_max;  // Y of black and white
  double chroma_max;       // the largest |U - 128| and |V - 128|
};

// The equations as the standards write them (ITU-R BT.601, BT.709, BT.2020), in double
// precision: E'Y, E'Cb and E'Cr from the code values, then R', G', B'.
void reference_pixel(const Standard& s, int y, int u, int v, std::uint8_t* out) {
  const double ey = (y - s.black) / (s.luma_max - s.black);
  const double cb = (u - 128) / (2 * s.chroma_max);
  const double cr = (v - 128) / (2 * s.chroma_max);
  const double kg = 1 - s.kr - s.kb;
  const double r = ey + 2 * (1 - s.kr) * cr;
  const double b = ey + 2 * (1 - s.kb) * cb;
  const double g = (ey - s.kr * r - s.kb * b) / kg;
  const auto byte = [](double e) {
    return static_cast<std::uint8_t>(std::clamp(std::floor(e * 255 + 0.5), 0.0, 255.0));
  };
  out[0] = byte(r);
  out[1] = byte(g);
  out[2] = byte(b);
  out[3] = 255;
}

Bytes reference(const Standard& s, const I420View& p) {
  Bytes out(std::size_t{p.width} * p.height * 4);
  for (std::size_t y = 0; y < p.height; ++y)
    for (std::size_t x = 0; x < p.width; ++x)
      reference_pixel(s, p.y[y * p.y_stride + x], p.u[y / 2 * p.uv_stride + x / 2],
                      p.v[y / 2 * p.uv_stride + x / 2], &out[(y * p.width + x) * 4]);
  return out;
}

// Single against double precision: a channel may round the other way, never further.
std::string largest_difference(const Bytes& seen, const Bytes& want) {
  if (seen.size() != want.size())
    return "sizes differ";
  int largest = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const int d = std::abs(int(seen[i]) - int(want[i]));
    if (d > largest) {
      largest = d;
      at = i;
    }
  }
  return largest <= 1 ? "at most 1"
                      : std::to_string(largest) + " at byte " + std::to_string(at) + " (pixel " +
                            std::to_string(at / 4) + ")";
}

const Standard STANDARDS[] = {
    {"Bt601Studio", {YuvMatrix::bt601, YuvRange::studio}, 0.299, 0.114, 16, 235, 112},
    {"Bt601Full", {YuvMatrix::bt601, YuvRange::full}, 0.299, 0.114, 0, 255, 127.5},
    {"Bt709Studio", {YuvMatrix::bt709, YuvRange::studio}, 0.2126, 0.0722, 16, 235, 112},
    {"Bt709Full", {YuvMatrix::bt709, YuvRange::full}, 0.2126, 0.0722, 0, 255, 127.5},
    {"Bt2020Studio", {YuvMatrix::bt2020, YuvRange::studio}, 0.2627, 0.0593, 16, 235, 112},
    {"Bt2020Full", {YuvMatrix::bt2020, YuvRange::full}, 0.2627, 0.0593, 0, 255, 127.5},
};

class I420ToRgbaTest : public ::testing::TestWithParam<Standard> {};

// Every (U, V) pair once, each with four luma values: each 2 × 2 block has one pair, and its
// luma values step through 0..255 from block to block.
TEST_P(I420ToRgbaTest, MatchesTheStandardsEquations) {
  const Standard& s = GetParam();
  constexpr std::size_t SIDE = 512, HALF = SIDE / 2;
  Bytes y(SIDE * SIDE), u(HALF * HALF), v(HALF * HALF);
  for (std::size_t cy = 0; cy < HALF; ++cy) {
    for (std::size_t cx = 0; cx < HALF; ++cx) {
      const std::size_t c = cy * HALF + cx;
      u[c] = static_cast<std::uint8_t>(c);
      v[c] = static_cast<std::uint8_t>(c >> 8);
      const auto luma = static_cast<std::uint8_t>(c * 4 + c / 64);
      y[2 * cy * SIDE + 2 * cx] = luma;
      y[2 * cy * SIDE + 2 * cx + 1] = luma + 1;
      y[(2 * cy + 1) * SIDE + 2 * cx] = luma + 2;
      y[(2 * cy + 1) * SIDE + 2 * cx + 1] = luma + 3;
    }
  }
  const I420View picture{y.data(), u.data(), v.data(), SIDE, HALF, SIDE, SIDE};
  Bytes fast(SIDE * SIDE * 4);
  i420_to_rgba(picture, s.colours, fast.data());
  EXPECT_EQ(largest_difference(fast, reference(s, picture)), "at most 1");
}

INSTANTIATE_TEST_SUITE_P(Standards, I420ToRgbaTest, ::testing::ValuesIn(STANDARDS),
                         [](const ::testing::TestParamInfo<Standard>& param) {
                           return std::string(param.param.name);
                         });

// Black, white and grey come back exact in every standard; studio range's black is Y 16 and
// white Y 235, full range's 0 and 255.
TEST(I420ToRgbaGreysTest, GreysAreExact) {
  struct Case {
    YuvColours colours;
    std::uint8_t y;
    std::uint8_t grey;
  };
  const Case cases[] = {
      {{YuvMatrix::bt601, YuvRange::studio}, 16, 0},
      {{YuvMatrix::bt601, YuvRange::studio}, 235, 255},
      {{YuvMatrix::bt709, YuvRange::studio}, 16, 0},
      {{YuvMatrix::bt709, YuvRange::studio}, 235, 255},
      {{YuvMatrix::bt709, YuvRange::full}, 0, 0},
      {{YuvMatrix::bt709, YuvRange::full}, 255, 255},
      {{YuvMatrix::bt2020, YuvRange::full}, 128, 128},
      {{YuvMatrix::bt601, YuvRange::full}, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Y " << int(c.y));
    const std::uint8_t y[4] = {c.y, c.y, c.y, c.y};
    const std::uint8_t chroma = 128;
    std::uint8_t out[16];
    i420_to_rgba({y, &chroma, &chroma, 2, 1, 2, 2}, c.colours, out);
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(out[i], i % 4 == 3 ? 255 : c.grey);
  }
}

struct ShapeCase {
  std::uint32_t width, height;
  std::size_t y_stride, uv_stride;
};

// Odd sizes take the last chroma sample of each row and column; padding in the strides is
// never read into the picture.
TEST(I420ToRgbaShapeTest, OddSizesAndPaddedStrides) {
  const ShapeCase cases[] = {{1, 1, 1, 1}, {5, 3, 5, 3}, {5, 3, 16, 8}, {33, 17, 48, 32}};
  const Standard& s = STANDARDS[0];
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
    i420_to_rgba(picture, s.colours, out.data());
    EXPECT_EQ(largest_difference(Bytes(out.begin(), out.end() - 8), reference(s, picture)),
              "at most 1");
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(8, 0xAB));
  }
}

}  // namespace
}  // namespace remote_desktop_core::decode
