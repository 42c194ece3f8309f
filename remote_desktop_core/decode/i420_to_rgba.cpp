#include "remote_desktop_core/decode/i420_to_rgba.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace remote_desktop_core::decode {
namespace {

// The equations of the header: L = luma_scale (Y - luma_offset), then R = L + r_v (V - 128),
// G = L - g_u (U - 128) - g_v (V - 128), B = L + b_u (U - 128).
struct YuvToRgb {
  float luma_scale;
  float luma_offset;
  float r_v;
  float g_u;
  float g_v;
  float b_u;
};

// Kr and Kb of each matrix (ITU-R BT.601, BT.709, BT.2020).
struct Weights {
  double kr;
  double kb;
};
Weights weights(YuvMatrix matrix) {
  switch (matrix) {
    case YuvMatrix::bt709:
      return {0.2126, 0.0722};
    case YuvMatrix::bt2020:
      return {0.2627, 0.0593};
    case YuvMatrix::bt601:
      break;
  }
  return {0.299, 0.114};
}

YuvToRgb yuv_to_rgb(YuvColours colours) {
  const auto [kr, kb] = weights(colours.matrix);
  const double kg = 1.0 - kr - kb;
  const bool studio = colours.range == YuvRange::studio;
  const double luma = studio ? 255.0 / 219.0 : 1.0;
  const double chroma = studio ? 255.0 / 224.0 : 1.0;
  return {static_cast<float>(luma),
          studio ? 16.0f : 0.0f,
          static_cast<float>(chroma * 2.0 * (1.0 - kr)),
          static_cast<float>(chroma * 2.0 * kb * (1.0 - kb) / kg),
          static_cast<float>(chroma * 2.0 * kr * (1.0 - kr) / kg),
          static_cast<float>(chroma * 2.0 * (1.0 - kb))};
}

// The chroma terms of one chroma row, one entry per pixel so that the pixel loop runs without
// the x/2 indexing that keeps the vectoriser away. The products are the same single-precision
// values the per-pixel formula computes.
struct ChromaTerms {
  float* r;   // r_v (V - 128)
  float* gu;  // g_u (U - 128)
  float* gv;  // g_v (V - 128)
  float* b;   // b_u (U - 128)
};

// Rounded to nearest: truncating would turn the encoder's white, Y 235, into 254.
[[gnu::always_inline]] inline float channel(float value) {
  return std::min(std::max(value + 0.5f, 0.0f), 255.0f);
}

// Writes two entries per chroma sample: `width` rounded up to even.
[[gnu::always_inline]] inline void chroma_row(const std::uint8_t* __restrict u,
                                              const std::uint8_t* __restrict v, const YuvToRgb& k,
                                              const ChromaTerms& t, std::size_t width) {
  float* __restrict r = t.r;
  float* __restrict gu = t.gu;
  float* __restrict gv = t.gv;
  float* __restrict b = t.b;
  const float r_v = k.r_v, g_u = k.g_u, g_v = k.g_v, b_u = k.b_u;
  for (std::size_t x = 0; x < (width + 1) / 2; ++x) {
    const float cu = static_cast<float>(u[x]) - 128.0f;
    const float cv = static_cast<float>(v[x]) - 128.0f;
    r[2 * x] = r[2 * x + 1] = r_v * cv;
    gu[2 * x] = gu[2 * x + 1] = g_u * cu;
    gv[2 * x] = gv[2 * x + 1] = g_v * cv;
    b[2 * x] = b[2 * x + 1] = b_u * cu;
  }
}

// Each pixel is assembled as one little-endian word, R in the lowest byte and alpha 255 in the
// highest, which vectorises far better than four interleaved byte stores.
[[gnu::always_inline]] inline void pixel_row(const std::uint8_t* __restrict y, const YuvToRgb& k,
                                             const ChromaTerms& t, std::uint8_t* __restrict out,
                                             std::size_t width) {
  const float* __restrict r = t.r;
  const float* __restrict gu = t.gu;
  const float* __restrict gv = t.gv;
  const float* __restrict b = t.b;
  const float scale = k.luma_scale, offset = k.luma_offset;
  for (std::size_t x = 0; x < width; ++x) {
    const float l = scale * (static_cast<float>(y[x]) - offset);
    const auto red = static_cast<std::uint32_t>(channel(l + r[x]));
    const auto green = static_cast<std::uint32_t>(channel(l - gu[x] - gv[x]));
    const auto blue = static_cast<std::uint32_t>(channel(l + b[x]));
    const std::uint32_t word = red | green << 8 | blue << 16 | 0xFF000000u;
    std::memcpy(out + 4 * x, &word, 4);
  }
}

[[gnu::always_inline]] inline void convert(const I420View& p, const YuvToRgb& k,
                                           const ChromaTerms& t, std::uint8_t* rgba) {
  const std::size_t width = p.width;
  for (std::size_t row = 0; row < p.height; ++row) {
    if (row % 2 == 0)
      chroma_row(p.u + row / 2 * p.uv_stride, p.v + row / 2 * p.uv_stride, k, t, width);
    pixel_row(p.y + row * p.y_stride, k, t, rgba + row * width * 4, width);
  }
}

// Wider vectors where the processor has them; the baseline build has SSE2 only.
[[gnu::target("avx2")]] void convert_avx2(const I420View& p, const YuvToRgb& k,
                                          const ChromaTerms& t, std::uint8_t* rgba) {
  convert(p, k, t, rgba);
}
void convert_baseline(const I420View& p, const YuvToRgb& k, const ChromaTerms& t,
                      std::uint8_t* rgba) {
  convert(p, k, t, rgba);
}

}  // namespace

void i420_to_rgba(const I420View& picture, YuvColours colours, std::uint8_t* rgba) {
  if (picture.width == 0 || picture.height == 0)
    return;
  const std::size_t even = (std::size_t{picture.width} + 1) & ~std::size_t{1};
  const auto terms = std::make_unique_for_overwrite<float[]>(4 * even);
  const ChromaTerms t{.r = terms.get(),
                      .gu = terms.get() + even,
                      .gv = terms.get() + 2 * even,
                      .b = terms.get() + 3 * even};
  const YuvToRgb k = yuv_to_rgb(colours);
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    convert_avx2(picture, k, t, rgba);
  } else {
    convert_baseline(picture, k, t, rgba);
  }
}

std::span<const std::uint8_t> rgba_of(const DecodedFrame& frame,
                                      std::vector<std::uint8_t>& scratch) {
  if (!frame.rgba.empty())
    return frame.rgba;
  const std::size_t width = frame.width, height = frame.height;
  const std::size_t chroma = (width + 1) / 2 * ((height + 1) / 2);
  const I420Planes& p = frame.planes;
  if (p.y.size() < width * height || p.u.size() < chroma || p.v.size() < chroma)
    return {};
  const std::size_t size = width * height * 4;
  // Every byte is written by the conversion: only a larger picture grows the buffer.
  if (scratch.size() < size)
    scratch.resize(size);
  i420_to_rgba(I420View{.y = p.y.data(),
                        .u = p.u.data(),
                        .v = p.v.data(),
                        .y_stride = width,
                        .uv_stride = (width + 1) / 2,
                        .width = frame.width,
                        .height = frame.height},
               p.colours, scratch.data());
  return std::span<const std::uint8_t>(scratch.data(), size);
}

}  // namespace remote_desktop_core::decode
