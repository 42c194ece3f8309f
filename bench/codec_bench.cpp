// Colour conversion, H.264 encoding and decoding, and JPEG on 1920 × 1080 pictures: a text-like
// desktop and a flat one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "remote_desktop_core/decode/i420_to_rgba.hpp"
#include "remote_desktop_core/decode/jpeg.hpp"
#include "remote_desktop_core/decode/openh264_decoder.hpp"
#include "remote_desktop_core/encode/h264_encoder.hpp"
#include "remote_desktop_core/encode/rgb_to_i420.hpp"
#include "tests/encode/test_pictures.hpp"

namespace rd = remote_desktop_core;
namespace tp = rd::test_pictures;

namespace {

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr int kPictures = 8;  // consecutive pictures with small changes
constexpr std::uint32_t kBitrate = 2'000'000;

enum Kind { kDesktop, kFlat };

// A flat picture whose small change is a 32 × 32 square moving along the top.
rd::capture::Frame flat_picture(std::uint32_t step) {
  return tp::make_frame(kWidth, kHeight, [&](std::uint32_t x, std::uint32_t y) {
    const bool square = y >= 100 && y < 132 && x >= 100 + step * 40 && x < 132 + step * 40;
    return square ? tp::Rgb{200, 40, 40} : tp::Rgb{58, 110, 165};
  });
}

// Pictures, their access units and decoded frames, made once per kind.
struct Material {
  std::vector<rd::capture::Frame> frames;
  std::vector<std::vector<std::uint8_t>> units;  // one encoder, in order: IDR then P pictures
  std::vector<std::uint8_t> rgb;                 // of frames[0]
  rd::decode::FrameSnapshot snapshot;            // frames[0] decoded
};

const Material& material(Kind kind) {
  static std::map<Kind, Material> cache;
  auto [it, fresh] = cache.try_emplace(kind);
  Material& m = it->second;
  if (!fresh)
    return m;
  for (int i = 0; i < kPictures; ++i)
    m.frames.push_back(kind == kDesktop ? tp::desktop_frame(kWidth, kHeight, i) : flat_picture(i));
  auto encoder = rd::encode::create_h264_encoder(kWidth, kHeight, kBitrate).value();
  for (const auto& f : m.frames)
    m.units.push_back(encoder->encode_frame(f).value().front().data);
  m.rgb = rd::capture::frame_to_rgb(m.frames[0]);
  auto decoder = rd::decode::create_h264_decoder().value();
  const auto picture = decoder->decode_packet(m.units[0], 0).value().value();
  m.snapshot = {picture.rgba, 0, picture.width, picture.height, 1};
  return m;
}

void BM_RgbToI420(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  for (auto _ : state)
    benchmark::DoNotOptimize(rd::encode::rgb_to_i420(m.rgb, kWidth, kHeight));
}

// What encode_frame does before the codec: BGRA to packed RGB, then I420.
void BM_FrameToI420(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  for (auto _ : state) {
    const auto rgb = rd::capture::frame_to_rgb(m.frames[0]);
    benchmark::DoNotOptimize(rd::encode::rgb_to_i420(rgb, kWidth, kHeight));
  }
}

// The first picture of a new encoder: an IDR picture with its parameter sets.
void BM_EncodeFirst(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto encoder = rd::encode::create_h264_encoder(kWidth, kHeight, kBitrate).value();
    state.ResumeTiming();
    bytes = encoder->encode_frame(m.frames[0]).value().front().data.size();
    state.PauseTiming();
    encoder.reset();
    state.ResumeTiming();
  }
  state.counters["first_unit_bytes"] = double(bytes);
}

// Following pictures, each differing a little from the one before.
void BM_EncodeNext(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  auto encoder = rd::encode::create_h264_encoder(kWidth, kHeight, kBitrate).value();
  (void)encoder->encode_frame(m.frames[0]).value();
  std::size_t i = 1, bytes = 0, count = 0;
  for (auto _ : state) {
    bytes += encoder->encode_frame(m.frames[i]).value().front().data.size();
    ++count;
    i = i + 1 < m.frames.size() ? i + 1 : 0;
  }
  state.counters["unit_bytes"] = double(bytes) / double(count);
}

// Decoding with the RGBA conversion: the IDR picture of a fresh decoder.
void BM_DecodeFirst(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  for (auto _ : state) {
    state.PauseTiming();
    auto decoder = rd::decode::create_h264_decoder().value();
    state.ResumeTiming();
    benchmark::DoNotOptimize(decoder->decode_packet(m.units[0], 0).value());
    state.PauseTiming();
    decoder.reset();
    state.ResumeTiming();
  }
}

// Decoding with the RGBA conversion: the P pictures that follow.
void BM_DecodeNext(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  std::unique_ptr<rd::decode::H264Decoder> decoder;
  std::size_t i = m.units.size();
  for (auto _ : state) {
    if (i == m.units.size()) {
      state.PauseTiming();
      decoder = rd::decode::create_h264_decoder().value();
      (void)decoder->decode_packet(m.units[0], 0);
      i = 1;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(decoder->decode_packet(m.units[i++], 0).value());
  }
}

void BM_I420ToRgba(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  const auto i420 = rd::encode::rgb_to_i420(m.rgb, kWidth, kHeight);
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
  const rd::decode::I420View view{i420.data(),
                                  i420.data() + kWidth * kHeight,
                                  i420.data() + kWidth * kHeight * 5 / 4,
                                  kWidth,
                                  kWidth / 2,
                                  kWidth,
                                  kHeight};
  for (auto _ : state) {
    rd::decode::i420_to_rgba(view, {}, rgba.data());
    benchmark::DoNotOptimize(rgba.data());
  }
}

void BM_Jpeg(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  const auto quality = static_cast<std::uint8_t>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = rd::decode::encode_jpeg(m.snapshot, quality).value().size();
  state.counters["jpeg_bytes"] = double(bytes);
}

void medians(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace

#define CODEC_BENCH(name, ...)                                            \
  BENCHMARK_CAPTURE(name, desktop, kDesktop)->Apply(medians) __VA_ARGS__; \
  BENCHMARK_CAPTURE(name, flat, kFlat)->Apply(medians) __VA_ARGS__

CODEC_BENCH(BM_RgbToI420);
CODEC_BENCH(BM_FrameToI420);
CODEC_BENCH(BM_EncodeFirst, ->Iterations(20));
CODEC_BENCH(BM_EncodeNext);
CODEC_BENCH(BM_DecodeFirst, ->Iterations(40));
CODEC_BENCH(BM_DecodeNext);
CODEC_BENCH(BM_I420ToRgba);
CODEC_BENCH(BM_Jpeg, ->ArgName("quality")->Arg(55)->Arg(75)->Arg(90));

BENCHMARK_MAIN();
