#include "remote_desktop_core/decode/yuv_colours.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "remote_desktop_core/decode/openh264_decoder.hpp"
#include "remote_desktop_core/encode/h264_encoder.hpp"
#include "tests/encode/test_pictures.hpp"
#include "tests/support/libx264.hpp"

namespace remote_desktop_core::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_pictures::Rgb;

constexpr std::uint32_t SIDE = 64;
// Saturated colours, which the matrices tell furthest apart, in the four quadrants.
constexpr Rgb QUADRANTS[] = {{220, 30, 30}, {30, 200, 40}, {40, 50, 220}, {230, 220, 60}};

Rgb quadrant_at(std::uint32_t x, std::uint32_t y) {
  return QUADRANTS[(y >= SIDE / 2 ? 2 : 0) + (x >= SIDE / 2 ? 1 : 0)];
}

// The quadrants encoded by ffmpeg's libx264, its YUV converted with `scale` and described by
// `flags`.
Bytes standard_stream(const std::string& name, const std::string& scale, const std::string& flags) {
  const std::string picture = ::testing::TempDir() + "/" + name + ".ppm";
  {
    std::ofstream out(picture, std::ios::binary);
    out << "P6 " << SIDE << " " << SIDE << " 255\n";
    for (std::uint32_t y = 0; y < SIDE; ++y) {
      for (std::uint32_t x = 0; x < SIDE; ++x)
        out.write(reinterpret_cast<const char*>(quadrant_at(x, y).data()), 3);
    }
  }
  return remote_desktop_tests::libx264_stream(picture, ::testing::TempDir() + "/" + name + ".h264",
                                              scale, flags);
}

struct StreamCase {
  const char* name;
  const char* scale;  // how ffmpeg makes the YUV
  const char* flags;  // what the stream says of it
  YuvColours described;
};

// BT.709 full range is what a standard encoder of a browser or a camera writes; BT.601 studio
// range is what a stream that says nothing is read as.
const StreamCase STREAMS[] = {
    {"Bt709Full",
     "scale=out_color_matrix=bt709:out_range=full",
     "-colorspace bt709 -color_range pc -color_primaries bt709 -color_trc bt709",
     {YuvMatrix::bt709, YuvRange::full}},
    {"Bt709Studio",
     "scale=out_color_matrix=bt709:out_range=tv",
     "-colorspace bt709 -color_range tv",
     {YuvMatrix::bt709, YuvRange::studio}},
    {"Smpte170mFull",
     "scale=out_color_matrix=bt601:out_range=full",
     "-colorspace smpte170m -color_range pc",
     {YuvMatrix::bt601, YuvRange::full}},
    {"Bt470bgStudio",
     "scale=out_color_matrix=bt601:out_range=tv",
     "-colorspace bt470bg -color_range tv",
     {YuvMatrix::bt601, YuvRange::studio}},
    {"Bt2020Studio",
     "scale=out_color_matrix=bt2020:out_range=tv",
     "-colorspace bt2020nc -color_range tv",
     {YuvMatrix::bt2020, YuvRange::studio}},
    {"RangeWithoutMatrix",
     "scale=out_color_matrix=bt601:out_range=full",
     "-color_range pc",
     {YuvMatrix::bt601, YuvRange::full}},
    {"NothingSaid",
     "scale=out_color_matrix=bt601:out_range=tv",
     "",
     {YuvMatrix::bt601, YuvRange::studio}},
};

class StandardStreamTest : public ::testing::TestWithParam<StreamCase> {};

// The description is read from the stream's SPS, and the decoder's picture is the encoder's
// source again: every quadrant within coding loss. Read as BT.601 studio range, the BT.709
// full-range quadrants come out up to 46 levels off.
TEST_P(StandardStreamTest, DecoderReadsTheDescribedColours) {
  const StreamCase& c = GetParam();
  const Bytes stream = standard_stream(c.name, c.scale, c.flags);
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(YuvColoursReader().read(stream), c.described);

  auto decoder = create_h264_decoder();
  ASSERT_TRUE(decoder.has_value());
  auto picture = (*decoder)->decode_packet(stream, 0);
  ASSERT_TRUE(picture.has_value() && picture->has_value());
  const DecodedFrame& frame = **picture;
  ASSERT_EQ(frame.width, SIDE);
  for (std::uint32_t quadrant = 0; quadrant < 4; ++quadrant) {
    const std::uint32_t x = SIDE / 4 + quadrant % 2 * SIDE / 2;
    const std::uint32_t y = SIDE / 4 + quadrant / 2 * SIDE / 2;
    const std::uint8_t* seen = &frame.rgba[(std::size_t{y} * SIDE + x) * 4];
    const Rgb want = quadrant_at(x, y);
    SCOPED_TRACE(testing::Message() << "quadrant " << quadrant);
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_NEAR(seen[channel], want[channel], 3) << "channel " << channel;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, StandardStreamTest, ::testing::ValuesIn(STREAMS),
                         [](const ::testing::TestParamInfo<StreamCase>& param) {
                           return std::string(param.param.name);
                         });

// Our own stream says what it is; a packet without an SPS leaves the stream's description as it
// was, and so does one whose SPS cannot be read.
TEST(YuvColoursTest, OnlyAReadableSpsDescribes) {
  auto encoder = encode::create_h264_encoder(SIDE, SIDE, 2'000'000);
  ASSERT_TRUE(encoder.has_value());
  std::vector<Bytes> units;
  for (std::uint32_t i = 0; i < 2; ++i) {
    auto out = (*encoder)->encode_frame(test_pictures::desktop_frame(SIDE, SIDE, i));
    ASSERT_TRUE(out.has_value() && out->size() == 1);
    units.push_back(out->front().data);
  }
  // One reader for all, as the decoder reads its stream: an answer depends on its access unit
  // alone, the ones read before it left no trace.
  YuvColoursReader reader;
  EXPECT_EQ(reader.read(units[0]), (YuvColours{YuvMatrix::bt601, YuvRange::studio}));
  EXPECT_EQ(reader.read(units[1]), std::nullopt);  // a P picture alone
  EXPECT_EQ(reader.read({}), std::nullopt);
  const Bytes broken_sps{0, 0, 0, 1, 0x67, 0xFF};
  EXPECT_EQ(reader.read(broken_sps), std::nullopt);
  const Bytes no_start_code{0x67, 0x42, 0xC0, 0x0A};
  EXPECT_EQ(reader.read(no_start_code), std::nullopt);
  EXPECT_EQ(reader.read(units[0]), (YuvColours{YuvMatrix::bt601, YuvRange::studio}));
}

}  // namespace
}  // namespace remote_desktop_core::decode
