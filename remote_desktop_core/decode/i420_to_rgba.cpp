#include "remote_desktop_core/decode/i420_to_rgba.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace remote_desktop_core::decode {
namespace {

// The chroma terms of one chroma row, one entry per pixel so that the pixel loop runs without
// the x/2 indexing that keeps the vectoriser away. The products are the same single-precision
// values the per-pixel formula computes.
struct ChromaTerms {
  float* r;   // 1.596027 (V - 128)
  float* gu;  // 0.391762 (U - 128)
  float* gv;  // 0.812968 (V - 128)
  float* b;   // 2.017232 (U - 128)
};

// Rounded to nearest: truncating would turn the encoder's white, Y 235, into 254.
[[gnu::always_inline]] inline float channel(float value) {
  return std::min(std::max(value + 0.5f, 0.0f), 255.0f);
}

// Writes two entries per chroma sample: `width` rounded up to even.
[[gnu::always_inline]] inline void chroma_row(const std::uint8_t* __restrict u,
                                              const std::uint8_t* __restrict v,
                                              const ChromaTerms& t, std::size_t width) {
  float* __restrict r = t.r;
  float* __restrict gu = t.gu;
  float* __restrict gv = t.gv;
  float* __restrict b = t.b;
  for (std::size_t x = 0; x < (width + 1) / 2; ++x) {
    const float cu = static_cast<float>(u[x]) - 128.0f;
    const float cv = static_cast<float>(v[x]) - 128.0f;
    r[2 * x] = r[2 * x + 1] = 1.596027f * cv;
    gu[2 * x] = gu[2 * x + 1] = 0.391762f * cu;
    gv[2 * x] = gv[2 * x + 1] = 0.812968f * cv;
    b[2 * x] = b[2 * x + 1] = 2.017232f * cu;
  }
}

// Each pixel is assembled as one little-endian word, R in the lowest byte and alpha 255 in the
// highest, which vectorises far better than four interleaved byte stores.
[[gnu::always_inline]] inline void pixel_row(const std::uint8_t* __restrict y, const ChromaTerms& t,
                                             std::uint8_t* __restrict out, std::size_t width) {
  const float* __restrict r = t.r;
  const float* __restrict gu = t.gu;
  const float* __restrict gv = t.gv;
  const float* __restrict b = t.b;
  for (std::size_t x = 0; x < width; ++x) {
    const float l = 1.164383f * (static_cast<float>(y[x]) - 16.0f);
    const auto red = static_cast<std::uint32_t>(channel(l + r[x]));
    const auto green = static_cast<std::uint32_t>(channel(l - gu[x] - gv[x]));
    const auto blue = static_cast<std::uint32_t>(channel(l + b[x]));
    const std::uint32_t word = red | green << 8 | blue << 16 | 0xFF000000u;
    std::memcpy(out + 4 * x, &word, 4);
  }
}

[[gnu::always_inline]] inline void convert(const I420View& p, const ChromaTerms& t,
                                           std::uint8_t* rgba) {
  const std::size_t width = p.width;
  for (std::size_t row = 0; row < p.height; ++row) {
    if (row % 2 == 0)
      chroma_row(p.u + row / 2 * p.uv_stride, p.v + row / 2 * p.uv_stride, t, width);
    pixel_row(p.y + row * p.y_stride, t, rgba + row * width * 4, width);
  }
}

// Wider vectors where the processor has them; the baseline build has SSE2 only.
[[gnu::target("avx2")]] void convert_avx2(const I420View& p, const ChromaTerms& t,
                                          std::uint8_t* rgba) {
  convert(p, t, rgba);
}
void convert_baseline(const I420View& p, const ChromaTerms& t, std::uint8_t* rgba) {
  convert(p, t, rgba);
}

}  // namespace

void i420_to_rgba(const I420View& picture, std::uint8_t* rgba) {
  if (picture.width == 0 || picture.height == 0)
    return;
  const std::size_t even = (std::size_t{picture.width} + 1) & ~std::size_t{1};
  const auto terms = std::make_unique_for_overwrite<float[]>(4 * even);
  const ChromaTerms t{terms.get(), terms.get() + even, terms.get() + 2 * even,
                      terms.get() + 3 * even};
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    convert_avx2(picture, t, rgba);
  } else {
    convert_baseline(picture, t, rgba);
  }
}

}  // namespace remote_desktop_core::decode
