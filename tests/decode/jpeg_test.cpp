#include "remote_desktop_core/decode/jpeg.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "remote_desktop_core/decode/i420_to_rgba.hpp"

namespace remote_desktop_core::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;

FrameSnapshot snapshot(std::uint32_t width, std::uint32_t height, Bytes rgba) {
  return FrameSnapshot{std::move(rgba), 0, width, height, 1};
}

Bytes encode(const FrameSnapshot& frame, std::uint8_t quality) {
  auto out = encode_jpeg(frame, quality);
  EXPECT_TRUE(out.has_value()) << out.error().text();
  return out.has_value() ? *out : Bytes{};
}

// The payload of the first marker segment of this kind (0xFFxx), or nothing.
std::optional<Bytes> segment(const Bytes& jpeg, std::uint8_t marker) {
  std::size_t i = 2;  // after SOI
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
    const std::size_t length = std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3];
    if (jpeg[i + 1] == marker)
      return Bytes(jpeg.begin() + i + 4, jpeg.begin() + i + 2 + length);
    if (jpeg[i + 1] == 0xDA)
      break;  // start of scan: no more headers
    i += 2 + length;
  }
  return std::nullopt;
}

Bytes gradient_rgba(std::uint32_t w, std::uint32_t h) {
  Bytes rgba;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 7), static_cast<std::uint8_t>(y * 5),
                               static_cast<std::uint8_t>(x ^ y), 255});
  return rgba;
}

TEST(EncodeJpegTest, TwoByOneRoundTrip) {
  // Alpha is dropped; red and blue survive 4:4:4 coding closely.
  const Bytes jpeg = encode(snapshot(2, 1, {250, 10, 10, 0, 10, 10, 250, 77}), 90);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(Bytes(jpeg.begin(), jpeg.begin() + 2), (Bytes{0xFF, 0xD8}));
  EXPECT_EQ(Bytes(jpeg.end() - 2, jpeg.end()), (Bytes{0xFF, 0xD9}));
  const auto app0 = segment(jpeg, 0xE0);
  ASSERT_TRUE(app0);
  EXPECT_EQ(Bytes(app0->begin(), app0->begin() + 5), (Bytes{'J', 'F', 'I', 'F', 0}));

  tjhandle handle = tjInitDecompress();
  ASSERT_NE(handle, nullptr);
  int width = 0, height = 0, subsamp = -1, colourspace = -1;
  ASSERT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsamp,
                                &colourspace),
            0);
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  Bytes rgb(6);
  ASSERT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), 2, 0, 1, TJPF_RGB, 0), 0);
  tjDestroy(handle);
  const Bytes expected{250, 10, 10, 10, 10, 250};
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_NEAR(rgb[i], expected[i], 12) << "byte " << i;
}

TEST(EncodeJpegTest, BaselineWithoutChromaSubsampling) {
  const Bytes jpeg = encode(snapshot(16, 8, gradient_rgba(16, 8)), 75);
  const auto sof0 = segment(jpeg, 0xC0);  // baseline DCT
  ASSERT_TRUE(sof0);
  // precision, height, width, component count, then (id, sampling, table) per component.
  ASSERT_EQ(sof0->size(), 6u + 3 * 3);
  EXPECT_EQ((*sof0)[0], 8);
  EXPECT_EQ(((*sof0)[1] << 8) | (*sof0)[2], 8);
  EXPECT_EQ(((*sof0)[3] << 8) | (*sof0)[4], 16);
  EXPECT_EQ((*sof0)[5], 3);
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ((*sof0)[6 + 3 * c + 1], 0x11) << "component " << c;
  EXPECT_FALSE(segment(jpeg, 0xC2));  // not progressive
}

// The file is the encoding of the packed RGB picture: alpha never reaches it, and bytes beyond
// width × height pixels are not read.
TEST(EncodeJpegTest, EncodesTheRgbPictureOnly) {
  Bytes rgba = gradient_rgba(16, 8);
  const Bytes jpeg = encode(snapshot(16, 8, rgba), 75);
  Bytes rgb;
  for (std::size_t i = 0; i < rgba.size(); i += 4)
    rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  tjhandle handle = tjInitCompress();
  ASSERT_NE(handle, nullptr);
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(handle, rgb.data(), 16, 0, 8, TJPF_RGB, &raw, &size, TJSAMP_444, 75, 0), 0);
  EXPECT_EQ(jpeg, Bytes(raw, raw + size));
  tjFree(raw);
  tjDestroy(handle);

  for (std::size_t i = 3; i < rgba.size(); i += 4)
    rgba[i] = static_cast<std::uint8_t>(i);
  rgba.insert(rgba.end(), {1, 2, 3, 4, 5, 6});  // one more pixel and a partial one
  EXPECT_EQ(encode(snapshot(16, 8, rgba), 75), jpeg);
}

struct QualityCase {
  std::uint8_t quality;
  std::uint8_t luma_dc;  // first entry of the luminance table: 16 scaled, clamped to 1..255
};

// The standard tables scaled by 5000/q below 50 and 200 - 2q from 50 on; quality outside
// 1..100 is clamped first.
TEST(EncodeJpegTest, QualityScalesTheStandardTables) {
  const QualityCase cases[] = {{0, 255}, {1, 255}, {10, 80}, {50, 16},
                               {75, 8},  {90, 3},  {100, 1}, {200, 1}};
  const FrameSnapshot frame = snapshot(16, 8, gradient_rgba(16, 8));
  for (const auto& c : cases) {
    const auto dqt = segment(encode(frame, c.quality), 0xDB);
    ASSERT_TRUE(dqt) << int(c.quality);
    EXPECT_EQ((*dqt)[0], 0) << int(c.quality);  // 8-bit table number 0
    EXPECT_EQ((*dqt)[1], c.luma_dc) << int(c.quality);
  }
  EXPECT_EQ(encode(frame, 0), encode(frame, 1));
  EXPECT_EQ(encode(frame, 200), encode(frame, 100));
  EXPECT_NE(encode(frame, 1), encode(frame, 2));
}

TEST(EncodeJpegTest, RefusesWhatCannotBeEncoded) {
  struct Case {
    const char* name;
    FrameSnapshot frame;
    const char* text;
  };
  const Case cases[] = {
      {"zero width", snapshot(0, 4, {}), "Decoding error: JPEG: tjCompress2(): Invalid argument"},
      {"zero height", snapshot(4, 0, {}), "Decoding error: JPEG: tjCompress2(): Invalid argument"},
      {"too wide", snapshot(65536, 1, Bytes(65536 * 4)),
       "Decoding error: JPEG: Maximum supported image dimension is 65500 pixels"},
      {"too few bytes", snapshot(4, 4, Bytes(4 * 4 * 4 - 1)),
       "Decoding error: JPEG: 63 bytes of RGBA are too few for 4x4 pixels"},
  };
  for (const auto& c : cases) {
    const auto out = encode_jpeg(c.frame, 75);
    ASSERT_TRUE(out.has_error()) << c.name;
    EXPECT_EQ(out.error().text(), c.text) << c.name;
  }
}

// One encoder kept over a stream of pictures of changing sizes and qualities, with a header's
// room in front, writes each file exactly as a fresh encode does; a picture it refuses in between
// leaves it usable.
TEST(JpegEncoderTest, KeptEncoderWritesWhatAFreshOneWrites) {
  struct Step {
    std::uint32_t width, height;
    std::uint8_t quality;
    std::size_t front;
    bool refused;
  };
  const Step steps[] = {{16, 8, 75, 16, false}, {64, 48, 90, 16, false}, {0, 4, 75, 16, true},
                        {8, 8, 55, 0, false},   {96, 64, 75, 16, false}, {16, 8, 75, 16, false}};
  JpegEncoder encoder;
  for (const Step& step : steps) {
    const Bytes rgba = gradient_rgba(step.width, step.height);
    auto out = encoder.encode(rgba, step.width, step.height, step.quality, step.front);
    const auto fresh = encode_jpeg(rgba, step.width, step.height, step.quality);
    ASSERT_EQ(out.has_error(), step.refused) << step.width << "x" << step.height;
    ASSERT_EQ(fresh.has_error(), step.refused);
    if (step.refused) {
      EXPECT_EQ(out.error().text(), fresh.error().text());
      continue;
    }
    ASSERT_GE(out->size(), step.front);
    std::fill_n(out->begin(), step.front, std::uint8_t{0xAB});  // the caller's to write
    EXPECT_EQ(Bytes(out->begin() + static_cast<std::ptrdiff_t>(step.front), out->end()), *fresh)
        << step.width << "x" << step.height;
  }
}

// A decoded picture held as planes is encoded as its RGBA conversion is; one whose planes are
// too small for its size is refused, and the encoder works on.
TEST(JpegEncoderTest, PictureHeldAsPlanesEncodesAsItsConversion) {
  DecodedFrame planes;
  planes.width = 16;
  planes.height = 8;
  for (std::uint32_t i = 0; i < 16 * 8; ++i)
    planes.planes.y.push_back(static_cast<std::uint8_t>(16 + i));
  for (std::uint32_t i = 0; i < 8 * 4; ++i) {
    planes.planes.u.push_back(static_cast<std::uint8_t>(100 + i));
    planes.planes.v.push_back(static_cast<std::uint8_t>(150 - i));
  }
  Bytes rgba(16 * 8 * 4);
  i420_to_rgba(I420View{planes.planes.y.data(), planes.planes.u.data(), planes.planes.v.data(), 16,
                        8, 16, 8},
               planes.planes.colours, rgba.data());
  JpegEncoder encoder;
  auto out = encoder.encode(planes, 75, 16);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(Bytes(out->begin() + 16, out->end()), encode(snapshot(16, 8, rgba), 75));

  DecodedFrame short_planes = planes;
  short_planes.planes.v.pop_back();
  EXPECT_TRUE(encoder.encode(short_planes, 75).has_error());
  EXPECT_TRUE(encoder.encode(planes, 75).has_value());
}

}  // namespace
}  // namespace remote_desktop_core::decode
