// Colour conversion, H.264 encoding and decoding, and JPEG on 1920 × 1080 pictures: a text-like
// desktop and a flat one.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <turbojpeg.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "remote_desktop_core/decode/i420_to_rgba.hpp"
#include "remote_desktop_core/decode/jpeg.hpp"
#include "remote_desktop_core/decode/openh264_decoder.hpp"
#include "remote_desktop_core/encode/h264_encoder.hpp"
#include "remote_desktop_core/encode/i420_picture.hpp"
#include "remote_desktop_core/encode/rgb_to_i420.hpp"
#include "tests/encode/test_pictures.hpp"

namespace rd = remote_desktop_core;
namespace tp = rd::test_pictures;

namespace {

constexpr std::uint32_t WIDTH = 1920, HEIGHT = 1080;
constexpr int PICTURES = 8;  // consecutive pictures with small changes
constexpr std::uint32_t BITRATE = 2'000'000;

enum Kind { kDesktop, kFlat };

// A flat picture whose small change is a 32 × 32 square moving along the top.
rd::capture::Frame flat_picture(std::uint32_t step) {
  return tp::make_frame(WIDTH, HEIGHT, [&](std::uint32_t x, std::uint32_t y) {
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
  for (int i = 0; i < PICTURES; ++i)
    m.frames.push_back(kind == kDesktop ? tp::desktop_frame(WIDTH, HEIGHT, i) : flat_picture(i));
  auto encoder = rd::encode::create_h264_encoder(WIDTH, HEIGHT, BITRATE).value();
  for (const auto& f : m.frames) {
    // A picture that the rate control skipped gives no access unit.
    for (const auto& unit : encoder->encode_frame(f).value())
      m.units.push_back(unit.data);
  }
  m.rgb = rd::capture::frame_to_rgb(m.frames[0]);
  auto decoder = rd::decode::create_h264_decoder().value();
  const auto picture = decoder->decode_packet(m.units[0], 0).value().value();
  m.snapshot = {picture.rgba, 0, picture.width, picture.height, 1};
  return m;
}

void BM_RgbToI420(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  for (auto _ : state)
    benchmark::DoNotOptimize(rd::encode::rgb_to_i420(m.rgb, WIDTH, HEIGHT));
}

// What encode_frame does before the codec: BGRA to packed RGB, then I420.
void BM_FrameToI420(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  for (auto _ : state) {
    const auto rgb = rd::capture::frame_to_rgb(m.frames[0]);
    benchmark::DoNotOptimize(rd::encode::rgb_to_i420(rgb, WIDTH, HEIGHT));
  }
}

// What encode_frame does before the codec now: BGRA to the kept I420 picture in one pass.
void BM_FrameToI420Picture(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  rd::encode::I420Picture picture;
  picture.reset(WIDTH, HEIGHT);
  for (auto _ : state) {
    picture.update(m.frames[0], rd::encode::I420Picture::Span::whole);
    benchmark::DoNotOptimize(picture.y());
  }
}

// The same for a frame that lists one changed line of text (16 rows) as its changed area.
void BM_ChangedLineToI420Picture(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  rd::encode::I420Picture picture;
  picture.reset(WIDTH, HEIGHT);
  picture.update(m.frames[0], rd::encode::I420Picture::Span::whole);
  rd::capture::Frame line = m.frames[1];
  line.changed = {{0, 28, WIDTH, 16}};
  for (auto _ : state) {
    picture.update(line, rd::encode::I420Picture::Span::changed);
    benchmark::DoNotOptimize(picture.y());
  }
}

// The first picture of a new encoder: an IDR picture with its parameter sets.
void BM_EncodeFirst(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto encoder = rd::encode::create_h264_encoder(WIDTH, HEIGHT, BITRATE).value();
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
  auto encoder = rd::encode::create_h264_encoder(WIDTH, HEIGHT, BITRATE).value();
  (void)encoder->encode_frame(m.frames[0]).value();
  std::size_t i = 1, bytes = 0, count = 0;
  for (auto _ : state) {
    for (const auto& unit : encoder->encode_frame(m.frames[i]).value())
      bytes += unit.data.size();
    ++count;
    i = i + 1 < m.frames.size() ? i + 1 : 0;
  }
  state.counters["unit_bytes"] = double(bytes) / double(count);
}

// Following pictures as the capturer gives them: only the changed line of text is listed as
// changed (desktop pictures; the flat ones change elsewhere and are given whole).
void BM_EncodeNextChangedLine(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  std::vector<rd::capture::Frame> frames = m.frames;
  if (kind == kDesktop) {
    for (std::size_t i = 1; i < frames.size(); ++i)
      frames[i].changed = {{0, 28, WIDTH, 16}};
  }
  auto encoder = rd::encode::create_h264_encoder(WIDTH, HEIGHT, BITRATE).value();
  (void)encoder->encode_frame(frames[0]).value();
  std::size_t i = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoder->encode_frame(frames[i]).value());
    // Back to the first picture, which lists nothing and is converted whole.
    i = i + 1 < frames.size() ? i + 1 : 0;
  }
}

// A still screen: the kept picture encoded again once nothing is left to refine.
void BM_EncodeRepeat(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  auto encoder = rd::encode::create_h264_encoder(WIDTH, HEIGHT, BITRATE).value();
  (void)encoder->encode_frame(m.frames[0]).value();
  rd::capture::Frame repeated;
  repeated.width = WIDTH;
  repeated.height = HEIGHT;
  repeated.repeated = true;
  for (int i = 0; i < 20; ++i)
    (void)encoder->encode_frame(repeated).value();
  std::size_t bytes = 0, count = 0;
  for (auto _ : state) {
    const auto out = encoder->encode_frame(repeated).value();
    bytes += out.empty() ? 0 : out.front().data.size();
    ++count;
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
  const auto i420 = rd::encode::rgb_to_i420(m.rgb, WIDTH, HEIGHT);
  std::vector<std::uint8_t> rgba(std::size_t{WIDTH} * HEIGHT * 4);
  const rd::decode::I420View view{i420.data(),
                                  i420.data() + WIDTH * HEIGHT,
                                  i420.data() + WIDTH * HEIGHT * 5 / 4,
                                  WIDTH,
                                  WIDTH / 2,
                                  WIDTH,
                                  HEIGHT};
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

// The page's side of the JPEG hand-off, each at the least it can cost: the JPEG decoded by the
// same library into the engine's pixel order, that picture drawn unscaled into the canvas, and
// the canvas painted bilinear into a 1280-wide window, as the view scales it. The engine draws
// with a renderer of its own: cairo's figures are what such a step costs at the least.
void BM_JpegDecode(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  const auto jpeg =
      rd::decode::encode_jpeg(m.snapshot, static_cast<std::uint8_t>(state.range(0))).value();
  tjhandle handle = tjInitDecompress();
  std::vector<std::uint8_t> bgra(std::size_t{WIDTH} * HEIGHT * 4);
  for (auto _ : state) {
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), bgra.data(), WIDTH, 0, HEIGHT, TJPF_BGRX,
                      0) != 0)
      state.SkipWithError(tjGetErrorStr2(handle));
    benchmark::DoNotOptimize(bgra.data());
  }
  tjDestroy(handle);
}

void BM_CanvasPaint(benchmark::State& state, Kind kind) {
  const Material& m = material(kind);
  const int width = static_cast<int>(state.range(0));
  const int height = width * static_cast<int>(HEIGHT) / static_cast<int>(WIDTH);
  const auto filter = static_cast<cairo_filter_t>(state.range(1));
  std::vector<std::uint8_t> pixels(m.snapshot.rgba.begin(), m.snapshot.rgba.end());
  cairo_surface_t* picture = cairo_image_surface_create_for_data(
      pixels.data(), CAIRO_FORMAT_RGB24, WIDTH, HEIGHT, static_cast<int>(WIDTH) * 4);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(target);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_scale(cr, double(width) / WIDTH, double(height) / HEIGHT);
  for (auto _ : state) {
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), filter);
    cairo_paint(cr);
    cairo_surface_flush(target);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(target));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(target);
  cairo_surface_destroy(picture);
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
CODEC_BENCH(BM_FrameToI420Picture);
CODEC_BENCH(BM_ChangedLineToI420Picture);
CODEC_BENCH(BM_EncodeFirst, ->Iterations(20));
CODEC_BENCH(BM_EncodeNext);
CODEC_BENCH(BM_EncodeNextChangedLine);
CODEC_BENCH(BM_EncodeRepeat);
CODEC_BENCH(BM_DecodeFirst, ->Iterations(40));
CODEC_BENCH(BM_DecodeNext);
CODEC_BENCH(BM_I420ToRgba);
CODEC_BENCH(BM_Jpeg, ->ArgName("quality")->Arg(55)->Arg(75)->Arg(90));
CODEC_BENCH(BM_JpegDecode, ->ArgName("quality")->Arg(55)->Arg(75)->Arg(90));
CODEC_BENCH(BM_CanvasPaint, ->ArgNames({"width", "filter"})
                                ->Args({1920, CAIRO_FILTER_FAST})
                                ->Args({1280, CAIRO_FILTER_BILINEAR}));

BENCHMARK_MAIN();
