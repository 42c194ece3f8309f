#include "remote_desktop_core/encode/h264_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/encode/test_pictures.hpp"

namespace remote_desktop_core::encode {
namespace {

using test_pictures::flat_frame;

// NAL unit types of an Annex B stream, in order; every unit must follow a start code.
std::vector<int> nal_types(const std::vector<std::uint8_t>& stream) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      types.push_back(stream[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

std::unique_ptr<H264Encoder> make_encoder(std::uint32_t w, std::uint32_t h,
                                          std::uint32_t bitrate = 2'000'000) {
  auto encoder = create_h264_encoder(w, h, bitrate);
  EXPECT_TRUE(encoder.has_value()) << encoder.error().text();
  return encoder.has_value() ? std::move(*encoder) : nullptr;
}

// The one access unit of a picture the codec did not skip.
EncodedFrame encode_one(H264Encoder& encoder, const capture::Frame& frame) {
  auto out = encoder.encode_frame(frame);
  EXPECT_TRUE(out.has_value()) << out.error().text();
  if (!out.has_value())
    return {};
  EXPECT_EQ(out->size(), 1u);
  return out->empty() ? EncodedFrame{} : std::move(out->front());
}

TEST(H264EncoderTest, RejectsFrameOfAnotherSize) {
  auto encoder = make_encoder(1920, 1080);
  ASSERT_TRUE(encoder);
  capture::Frame frame;  // no pixels: the size check comes before any conversion
  frame.width = 1280;
  frame.height = 720;
  const auto out = encoder->encode_frame(frame);
  ASSERT_TRUE(out.has_error());
  EXPECT_EQ(out.error().text(),
            "Encoding error: Frame size 1280x720 does not match encoder 1920x1080");
  // Still usable afterwards, and a stream starts with its IDR picture.
  const EncodedFrame first = encode_one(*encoder, flat_frame(1920, 1080, {10, 20, 30}));
  EXPECT_TRUE(first.keyframe);
}

// A resized encoder takes frames of the new size only, and its stream starts again with an IDR
// and parameter sets; a size the codec refuses leaves it as it was.
TEST(H264EncoderTest, ResizedEncoderStartsANewStreamAtTheNewSize) {
  auto encoder = make_encoder(64, 48);
  ASSERT_TRUE(encoder);
  encode_one(*encoder, test_pictures::desktop_frame(64, 48, 0, 0));
  encode_one(*encoder, test_pictures::desktop_frame(64, 48, 1, 1));
  ASSERT_TRUE(encoder->resize(32, 24));
  EXPECT_EQ(encoder->width(), 32u);
  const EncodedFrame first = encode_one(*encoder, test_pictures::desktop_frame(32, 24, 2, 2));
  EXPECT_EQ(nal_types(first.data), (std::vector<int>{7, 8, 5}));
  EXPECT_TRUE(first.keyframe);
  EXPECT_EQ(encoder->encode_frame(test_pictures::desktop_frame(64, 48, 3, 3)).error().text(),
            "Encoding error: Frame size 64x48 does not match encoder 32x24");

  const auto refused = encoder->resize(1, 1);
  ASSERT_TRUE(refused.has_error());
  EXPECT_TRUE(refused.error().text().starts_with("Encoding error: Failed to create encoder: "))
      << refused.error().text();
  EXPECT_EQ(encoder->width(), 32u);
  EXPECT_EQ(nal_types(encode_one(*encoder, test_pictures::desktop_frame(32, 24, 4, 4)).data),
            (std::vector<int>{1}));
}

TEST(H264EncoderTest, FirstAccessUnitCarriesParameterSetsAndIdrPicture) {
  auto encoder = make_encoder(64, 48);
  ASSERT_TRUE(encoder);
  const EncodedFrame first =
      encode_one(*encoder, test_pictures::desktop_frame(64, 48, 0, 1'700'000'000'123));
  ASSERT_GE(first.data.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(first.data.begin(), first.data.begin() + 4),
            (std::vector<std::uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(nal_types(first.data), (std::vector<int>{7, 8, 5}));  // SPS, PPS, IDR slice
  EXPECT_TRUE(first.keyframe);
  EXPECT_EQ(first.timestamp, 1'700'000'000'123u);

  const EncodedFrame second =
      encode_one(*encoder, test_pictures::desktop_frame(64, 48, 1, 1'700'000'000'156));
  EXPECT_EQ(nal_types(second.data), (std::vector<int>{1}));  // a non-IDR slice
  EXPECT_FALSE(second.keyframe);
  EXPECT_EQ(second.timestamp, 1'700'000'000'156u);
}

// A viewer that lost a picture asks for a key frame; the next picture, and only that one, is an
// IDR with its parameter sets, so the viewer can decode from it alone.
TEST(H264EncoderTest, ForcedIntraFrameMakesTheNextPictureAnIdr) {
  auto encoder = make_encoder(64, 48);
  ASSERT_TRUE(encoder);
  std::vector<std::vector<int>> types;
  std::vector<bool> keyframes;
  for (std::uint32_t i = 0; i < 5; ++i) {
    if (i == 2)
      encoder->force_intra_frame();
    const EncodedFrame out = encode_one(*encoder, test_pictures::desktop_frame(64, 48, i, i));
    types.push_back(nal_types(out.data));
    keyframes.push_back(out.keyframe);
  }
  const std::vector<int> idr{7, 8, 5}, p{1};
  EXPECT_EQ(types, (std::vector<std::vector<int>>{idr, p, idr, p, p}));
  EXPECT_EQ(keyframes, (std::vector<bool>{true, false, true, false, false}));
}

// A standard decoder fails on an empty access unit, so a skipped picture gives none; every
// picture that is not skipped gives its access unit.
TEST(H264EncoderTest, SkippedPictureGivesNoAccessUnit) {
  // Noise at a tiny bitrate overflows the rate buffer, so the codec drops pictures.
  auto encoder = make_encoder(64, 64, 10'000);
  ASSERT_TRUE(encoder);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(98, 158);
  int skipped = 0;
  for (std::uint64_t i = 0; i < 12; ++i) {
    const auto frame = test_pictures::make_frame(
        64, 64,
        [&](std::uint32_t, std::uint32_t) {
          const auto v = static_cast<std::uint8_t>(noise(rng));
          return test_pictures::Rgb{v, v, v};
        },
        100 + i);
    const auto out = encoder->encode_frame(frame);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    if (out->empty()) {
      ++skipped;
      continue;
    }
    ASSERT_EQ(out->size(), 1u);
    EXPECT_FALSE(out->front().data.empty());
    EXPECT_EQ(out->front().timestamp, 100 + i);
  }
  EXPECT_GT(skipped, 0) << "no picture was skipped: the case tests nothing";
}

// What a standard reader makes of the stream's colour description: the equations of
// rgb_to_i420 and the sRGB desktop they came from.
TEST(H264EncoderTest, ParameterSetsDescribeTheColoursToStandardReaders) {
  auto encoder = make_encoder(64, 48);
  ASSERT_TRUE(encoder);
  const EncodedFrame first = encode_one(*encoder, test_pictures::desktop_frame(64, 48, 0));
  const std::string path = ::testing::TempDir() + "/described_colours.h264";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(first.data.data()),
              static_cast<std::streamsize>(first.data.size()));
  }
  const std::string command =
      "ffprobe -v error -select_streams v:0 -show_entries "
      "stream=color_range,color_space,color_primaries,color_transfer "
      "-of default=noprint_wrappers=1 " +
      path;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> probe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(probe);
  std::string report;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, probe.get()) != nullptr)
    report += buffer;
  EXPECT_EQ(report,
            "color_range=tv\ncolor_space=smpte170m\ncolor_transfer=iec61966-2-1\n"
            "color_primaries=bt709\n");
}

// Full-range noise overflows OpenH264's output buffer at this size, after which the codec fails
// every picture for good. The encoder reports that picture and starts afresh: the next one is an
// IDR again.
TEST(H264EncoderTest, FailedPictureIsFollowedByAFreshStream) {
  auto encoder = make_encoder(64, 64);
  ASSERT_TRUE(encoder);
  std::mt19937 rng(1);
  int failures = 0, recoveries = 0;
  bool after_failure = false;
  for (std::uint64_t i = 0; i < 12; ++i) {
    const auto frame = test_pictures::make_frame(
        64, 64,
        [&](std::uint32_t, std::uint32_t) {
          return test_pictures::Rgb{static_cast<std::uint8_t>(rng()),
                                    static_cast<std::uint8_t>(rng()),
                                    static_cast<std::uint8_t>(rng())};
        },
        i);
    const auto out = encoder->encode_frame(frame);
    if (out.has_error()) {
      EXPECT_EQ(out.error().text().rfind("Encoding error: Encoding failed: ", 0), 0u);
      ++failures;
      after_failure = true;
      continue;
    }
    if (out->empty())
      continue;  // skipped
    ASSERT_EQ(out->size(), 1u);
    if (after_failure) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(out->front().keyframe);
      EXPECT_EQ(nal_types(out->front().data), (std::vector<int>{7, 8, 5}));
      after_failure = false;
      ++recoveries;
    }
  }
  ASSERT_GT(failures, 0) << "the noise no longer overflows the codec: the case tests nothing";
  EXPECT_GT(recoveries, 0);
}

// A still screen: a repeated frame encodes the kept picture again, and the repeats shrink to
// pictures of skipped blocks only (16 bytes at this size), never to nothing. Before any picture,
// and after a resize, there is nothing to repeat.
TEST(H264EncoderTest, RepeatedFramesEncodeTheKeptPictureDownToSkippedBlocks) {
  auto encoder = make_encoder(1920, 1080);
  ASSERT_TRUE(encoder);
  capture::Frame repeated;
  repeated.width = 1920;
  repeated.height = 1080;
  repeated.repeated = true;
  const auto nothing = encoder->encode_frame(repeated);
  ASSERT_TRUE(nothing.has_error());
  EXPECT_EQ(nothing.error().text(), "Encoding error: no picture to repeat");

  EXPECT_TRUE(encode_one(*encoder, test_pictures::desktop_frame(1920, 1080, 0)).keyframe);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 12; ++i) {
    const auto out = encoder->encode_frame(repeated);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    if (out->empty())
      continue;  // skipped by the rate control
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(nal_types(out->front().data), (std::vector<int>{1}));
    sizes.push_back(out->front().data.size());
  }
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(std::vector<std::size_t>(sizes.end() - 3, sizes.end()),
            (std::vector<std::size_t>{16, 16, 16}));

  ASSERT_TRUE(encoder->resize(1280, 720));
  repeated.width = 1280;
  repeated.height = 720;
  EXPECT_TRUE(encoder->encode_frame(repeated).has_error());
}

// Of a frame after the first only its changed areas are read: with the rest of its pixels
// spoilt, the stream is byte for byte the one of the whole pictures.
TEST(H264EncoderTest, ChangedAreasAloneGiveTheStreamOfTheWholePictures) {
  auto whole = make_encoder(640, 360);
  auto partial = make_encoder(640, 360);
  ASSERT_TRUE(whole && partial);
  const capture::Frame first = test_pictures::desktop_frame(640, 360, 0, 1);
  EXPECT_EQ(encode_one(*whole, first).data, encode_one(*partial, first).data);
  for (std::uint32_t edit = 1; edit < 4; ++edit) {
    // The first line of text changes (desktop_frame's edit), in rows 28 to 44.
    const capture::Frame next = test_pictures::desktop_frame(640, 360, edit, 1 + edit);
    capture::Frame spoilt = next;
    for (std::size_t row = 0; row < 360; ++row) {
      if (row < 28 || row >= 44)
        std::fill_n(spoilt.data.begin() + row * spoilt.stride, spoilt.stride, 0x7F);
    }
    spoilt.changed = {{0, 28, 640, 16}};
    SCOPED_TRACE(edit);
    EXPECT_EQ(encode_one(*whole, next).data, encode_one(*partial, spoilt).data);
  }
}

TEST(H264EncoderTest, OddSizeEncodesTheEvenArea) {
  // 1921 × 1081: the odd column and row lie outside every I420 plane of the 1920 × 1080 picture.
  auto encoder = make_encoder(1921, 1081);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->width(), 1921u);
  EXPECT_EQ(encoder->height(), 1081u);
  const EncodedFrame first = encode_one(*encoder, flat_frame(1921, 1081, {200, 100, 50}));
  EXPECT_TRUE(first.keyframe);
  EXPECT_EQ(nal_types(first.data), (std::vector<int>{7, 8, 5}));
}

TEST(H264EncoderTest, CodecRefusesEmptyPicture) {
  for (auto [w, h] : {std::pair{0u, 0u}, std::pair{1u, 1u}, std::pair{64u, 1u}}) {
    const auto encoder = create_h264_encoder(w, h, 2'000'000);
    ASSERT_TRUE(encoder.has_error()) << w << "x" << h;
    EXPECT_EQ(encoder.error().text().rfind("Encoding error: Failed to create encoder: OpenH264 "
                                           "encountered an error. Native:",
                                           0),
              0u)
        << encoder.error().text();
    EXPECT_TRUE(encoder.error().text().ends_with(". Decoding State:0. User Message:None"))
        << encoder.error().text();
  }
}

}  // namespace
}  // namespace remote_desktop_core::encode
