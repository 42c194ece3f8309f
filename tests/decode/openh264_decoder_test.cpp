#include "remote_desktop_core/decode/openh264_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "remote_desktop_core/decode/i420_to_rgba.hpp"
#include "remote_desktop_core/encode/h264_encoder.hpp"
#include "remote_desktop_core/encode/rgb_to_i420.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "tests/encode/test_pictures.hpp"

namespace remote_desktop_core::decode {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test_pictures::Rgb;

constexpr std::string_view TARGET = "remote_desktop_core::decode::openh264_decoder";

std::unique_ptr<H264Decoder> make_decoder() {
  auto decoder = create_h264_decoder();
  EXPECT_TRUE(decoder.has_value()) << decoder.error().text();
  return decoder.has_value() ? std::move(*decoder) : nullptr;
}

// Consecutive desktop pictures that differ by a few glyphs.
std::vector<capture::Frame> typing(std::uint32_t width, std::uint32_t height, std::uint32_t count) {
  std::vector<capture::Frame> frames;
  for (std::uint32_t i = 0; i < count; ++i)
    frames.push_back(test_pictures::desktop_frame(width, height, i));
  return frames;
}

// Encodes the frames with a fresh encoder; one access unit each.
std::vector<Bytes> encode_all(const std::vector<capture::Frame>& frames) {
  auto encoder =
      encode::create_h264_encoder(frames.front().width, frames.front().height, 2'000'000);
  EXPECT_TRUE(encoder.has_value());
  std::vector<Bytes> units;
  for (const auto& frame : frames) {
    auto out = (*encoder)->encode_frame(frame);
    EXPECT_TRUE(out.has_value());
    units.push_back(out->front().data);
  }
  return units;
}

std::optional<DecodedFrame> decode(H264Decoder& decoder, const Bytes& packet,
                                   std::uint64_t timestamp = 0) {
  auto out = decoder.decode_packet(packet, timestamp);
  EXPECT_TRUE(out.has_value());  // the decoder never reports an error
  return out.has_value() ? *out : std::nullopt;
}

// What the picture looks like after the colour conversions alone, without coding loss: studio-
// range YUV there and back.
Bytes lossless_rgba(const capture::Frame& frame) {
  const std::uint32_t w = frame.width & ~1u, h = frame.height & ~1u;  // the encoded area
  const Bytes rgb = capture::frame_to_rgb(frame);
  const Bytes i420 = encode::rgb_to_i420(rgb, frame.width, frame.height);
  Bytes rgba(std::size_t{w} * h * 4);
  i420_to_rgba({i420.data(), i420.data() + std::size_t{w} * h,
                i420.data() + std::size_t{w} * h + std::size_t{w / 2} * (h / 2), w, w / 2, w, h},
               {}, rgba.data());
  return rgba;
}

double psnr(const Bytes& a, const Bytes& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3)
      continue;  // alpha
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

struct FlatCase {
  const char* name;
  Rgb colour;
  Rgb expected;  // through studio-range YUV and back
};

// Flat pictures survive the codec almost unchanged: black stays black and white white, since
// both conversions use the same range. Coding loss adds at most 2.
TEST(H264DecoderTest, FlatColourRoundTrip) {
  const FlatCase cases[] = {
      {"black", {0, 0, 0}, {0, 0, 0}},
      {"white", {255, 255, 255}, {255, 255, 255}},
      {"grey", {128, 128, 128}, {128, 128, 128}},
      // Y 81, U 90, V 239: L = 1.164383·65, R = L + 1.596027·111, G and B clamp at 0.
      {"red", {255, 0, 0}, {253, 0, 0}},
      {"teal", {0, 128, 128}, {0, 128, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = test_pictures::flat_frame(32, 32, c.colour);
    const Bytes reference = lossless_rgba(frame);
    EXPECT_EQ(Bytes(reference.begin(), reference.begin() + 3),
              Bytes(c.expected.begin(), c.expected.end()));
    auto decoder = make_decoder();
    const auto picture = decode(*decoder, encode_all({frame}).front(), 42);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 32u);
    EXPECT_EQ(picture->height, 32u);
    EXPECT_EQ(picture->timestamp, 42u);
    ASSERT_EQ(picture->rgba.size(), 32u * 32 * 4);
    int worst = 0;
    for (std::size_t i = 0; i < picture->rgba.size(); ++i) {
      if (i % 4 == 3) {
        ASSERT_EQ(picture->rgba[i], 255) << "alpha at " << i;
      } else {
        worst = std::max(worst, std::abs(int(picture->rgba[i]) - int(c.expected[i % 4])));
      }
    }
    EXPECT_LE(worst, 2);
  }
}

// At 2 Mbit/s the first picture of a small text-like desktop comes back at about 40 dB against
// the lossless conversion; 32 dB still reads as sharp text, while a wrong stride, plane or row
// order drops far below 20 dB.
TEST(H264DecoderTest, DetailedPictureRoundTrip) {
  const auto frames = typing(320, 192, 4);
  const auto units = encode_all(frames);
  auto decoder = make_decoder();
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto picture = decode(*decoder, units[i], i);
    ASSERT_TRUE(picture) << i;
    ASSERT_EQ(picture->width, 320u);
    ASSERT_EQ(picture->height, 192u);
    const double db = psnr(picture->rgba, lossless_rgba(frames[i]));
    EXPECT_GT(db, 32.0) << "picture " << i;
    if (i == 0)
      RecordProperty("first_picture_psnr_db", std::to_string(db));
  }
}

TEST(H264DecoderTest, GarbagePacketIsLoggedAndLaterPacketsDecode) {
  const auto frames = typing(64, 48, 3);
  const auto units = encode_all(frames);
  Bytes garbage(100);
  for (std::size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<std::uint8_t>(test_pictures::mix(std::uint32_t(i), 3));

  log::CaptureSink sink;
  auto decoder = make_decoder();
  EXPECT_FALSE(decode(*decoder, garbage));
  const auto warnings = sink.messages(TARGET);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(
      "Пакет не декодировался (100 байт): OpenH264 encountered an error. Native:"))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("User Message:None")) << warnings[0];
  EXPECT_EQ(sink.lines()[0].level, log::Level::warn);

  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto picture = decode(*decoder, units[i], 10 + i);
    ASSERT_TRUE(picture) << i;
    EXPECT_EQ(picture->timestamp, 10 + i);
    EXPECT_GT(psnr(picture->rgba, lossless_rgba(frames[i])), 32.0) << i;
  }
}

TEST(H264DecoderTest, EmptyPacketsInterleavedYieldNothing) {
  const auto frames = typing(64, 48, 3);
  const auto units = encode_all(frames);
  auto decoder = make_decoder();
  log::CaptureSink sink;
  std::size_t decoded = 0;
  for (const Bytes& packet : {Bytes{}, units[0], Bytes{}, units[1], Bytes{}, Bytes{}, units[2]}) {
    const auto picture = decode(*decoder, packet);
    if (packet.empty()) {
      EXPECT_FALSE(picture);
      continue;
    }
    ASSERT_TRUE(picture);
    EXPECT_GT(psnr(picture->rgba, lossless_rgba(frames[decoded])), 32.0) << decoded;
    ++decoded;
  }
  EXPECT_EQ(decoded, 3u);
  EXPECT_EQ(sink.messages(TARGET), std::vector<std::string>{});
}

TEST(H264DecoderTest, SmallerPictureShortensTheBuffer) {
  auto decoder = make_decoder();
  const auto big =
      decode(*decoder, encode_all({test_pictures::flat_frame(64, 64, {255, 255, 255})})[0]);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->rgba.size(), 64u * 64 * 4);
  // A new stream with its own parameter sets at a smaller size.
  const auto small =
      decode(*decoder, encode_all({test_pictures::flat_frame(32, 16, {0, 0, 0})})[0]);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 32u);
  EXPECT_EQ(small->height, 16u);
  ASSERT_EQ(small->rgba.size(), 32u * 16 * 4);
  EXPECT_LE(*std::max_element(small->rgba.begin(), small->rgba.begin() + 3), 18);
}

// The odd last column and row are not encoded: the viewer gets the 1920 × 1080 picture, with
// the content of those pixels at the same places.
TEST(H264DecoderTest, OddSizeFrameDecodesToEvenArea) {
  const auto frame = test_pictures::make_frame(1921, 1081, [](std::uint32_t x, std::uint32_t y) {
    if (x == 1920 || y == 1080)
      return Rgb{255, 0, 255};  // must not show anywhere
    return (x / 64 + y / 64) % 2 ? Rgb{250, 250, 250} : Rgb{10, 40, 90};
  });
  auto decoder = make_decoder();
  const auto picture = decode(*decoder, encode_all({frame})[0]);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1920u);
  EXPECT_EQ(picture->height, 1080u);
  EXPECT_GT(psnr(picture->rgba, lossless_rgba(frame)), 32.0);
}

// decode_into against decode_packet on a second decoder of the same stream: a picture is
// reported unchanged exactly when it equals, byte for byte, the last picture written into a
// frame, also when pictures decoded without a frame came in between; every written picture is
// the one decode_packet gives. The still stretches give the encoder time to settle into pictures
// that repeat the last one exactly. decode_planes_into does the same with the picture left as its
// planes, which convert to the same RGBA.
TEST(H264DecoderTest, DecodeIntoTellsRepeatedPicturesFromNewOnes) {
  for (const bool as_planes : {false, true}) {
    SCOPED_TRACE(as_planes ? "decode_planes_into" : "decode_into");
    constexpr std::uint32_t WIDTH = 96, HEIGHT = 64;
    struct Step {
      std::uint32_t picture;  // which test picture is on the screen
      bool written;           // decoded into a frame, or only decoded
    };
    std::vector<Step> steps;
    const auto still = [&](std::uint32_t picture, int count, bool written) {
      for (int i = 0; i < count; ++i)
        steps.push_back({picture, written});
    };
    still(0, 12, true);
    still(1, 1, false);  // replaced before anyone saw it
    still(1, 12, true);
    still(2, 3, false);
    still(0, 12, true);  // back to a picture shown long before: new again

    auto encoder = encode::create_h264_encoder(WIDTH, HEIGHT, 2'000'000);
    ASSERT_TRUE(encoder.has_value());
    auto decoder = make_decoder();
    auto reference = make_decoder();
    ASSERT_TRUE(decoder && reference);
    DecodedFrame frame;
    Bytes written, scratch;
    int unchanged = 0, pictures = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::uint32_t n = steps[i].picture;
      // A block that moves and changes colour from one test picture to the next.
      const capture::Frame shown =
          test_pictures::make_frame(WIDTH, HEIGHT, [n](std::uint32_t x, std::uint32_t y) {
            const bool block = x >= 8 + 24 * n && x < 32 + 24 * n && y >= 16 && y < 40;
            return block ? Rgb{static_cast<std::uint8_t>(200 - 60 * n), 40, 90} : Rgb{58, 110, 165};
          });
      auto units = (*encoder)->encode_frame(shown);
      ASSERT_TRUE(units.has_value());
      for (const auto& unit : *units) {
        const auto expected = decode(*reference, unit.data, i);
        DecodedFrame* into = steps[i].written ? &frame : nullptr;
        auto outcome = as_planes ? decoder->decode_planes_into(unit.data, i, into)
                                 : decoder->decode_into(unit.data, i, into);
        ASSERT_TRUE(outcome.has_value());
        ASSERT_TRUE(expected) << "step " << i;
        EXPECT_EQ(outcome->width, WIDTH);
        EXPECT_EQ(outcome->height, HEIGHT);
        if (!steps[i].written) {
          EXPECT_EQ(outcome->kind, DecodeOutcome::Kind::picture) << "step " << i;
          continue;
        }
        if (expected->rgba == written) {
          EXPECT_EQ(outcome->kind, DecodeOutcome::Kind::unchanged) << "step " << i;
          ++unchanged;
          continue;
        }
        ASSERT_EQ(outcome->kind, DecodeOutcome::Kind::picture) << "step " << i;
        ++pictures;
        EXPECT_EQ(frame.rgba.empty(), as_planes) << "step " << i;
        const std::span<const std::uint8_t> rgba = rgba_of(frame, scratch);
        EXPECT_EQ(Bytes(rgba.begin(), rgba.end()), expected->rgba) << "step " << i;
        EXPECT_EQ(frame.timestamp, i);
        EXPECT_EQ(frame.width, WIDTH);
        EXPECT_EQ(frame.height, HEIGHT);
        written = expected->rgba;
      }
    }
    // Each still stretch ends in exact repeats, and each change is a new picture.
    EXPECT_GE(unchanged, 3 * 6);
    EXPECT_GE(pictures, 3);
  }
}

}  // namespace
}  // namespace remote_desktop_core::decode
