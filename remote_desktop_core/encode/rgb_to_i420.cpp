#include "remote_desktop_core/encode/rgb_to_i420.hpp"

#include <cstddef>
#include <memory>

namespace remote_desktop_core::encode {
namespace {

// One pair of rows. Y needs 16-bit lanes only (66R + 129G + 25B + 16·256 < 2^16). The chroma
// numerators are linear in the pixels, so each pixel's share is summed into `u_sum`/`v_sum`
// and the 2 × 2 block total divided once: /4 for the mean and /256 for the coefficient make
// /1024. The results lie in 16..240, so no clamping is needed.
[[gnu::always_inline]] inline void convert_row_pair(
    const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom,
    std::uint8_t* __restrict y_top, std::uint8_t* __restrict y_bottom, std::uint8_t* __restrict u,
    std::uint8_t* __restrict v, std::int32_t* __restrict u_sum, std::int32_t* __restrict v_sum,
    std::size_t width) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::int32_t r = top[3 * x], g = top[3 * x + 1], b = top[3 * x + 2];
    y_top[x] = static_cast<std::uint8_t>(
        static_cast<std::uint16_t>(66 * r + 129 * g + 25 * b + 4096) >> 8);
    u_sum[x] = -38 * r - 74 * g + 112 * b;
    v_sum[x] = 112 * r - 94 * g - 18 * b;
  }
  for (std::size_t x = 0; x < width; ++x) {
    const std::int32_t r = bottom[3 * x], g = bottom[3 * x + 1], b = bottom[3 * x + 2];
    y_bottom[x] = static_cast<std::uint8_t>(
        static_cast<std::uint16_t>(66 * r + 129 * g + 25 * b + 4096) >> 8);
    u_sum[x] += -38 * r - 74 * g + 112 * b;
    v_sum[x] += 112 * r - 94 * g - 18 * b;
  }
  for (std::size_t x = 0; x < width / 2; ++x) {
    u[x] = static_cast<std::uint8_t>((128 * 1024 + u_sum[2 * x] + u_sum[2 * x + 1]) >> 10);
    v[x] = static_cast<std::uint8_t>((128 * 1024 + v_sum[2 * x] + v_sum[2 * x + 1]) >> 10);
  }
}

struct Planes {
  const std::uint8_t* rgb;
  std::size_t rgb_stride;
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
  std::int32_t* u_sum;
  std::int32_t* v_sum;
  std::size_t width;   // even
  std::size_t height;  // even
};

[[gnu::always_inline]] inline void convert(const Planes& p) {
  const std::size_t half = p.width / 2;
  for (std::size_t row = 0; row < p.height; row += 2) {
    const std::uint8_t* top = p.rgb + row * p.rgb_stride;
    convert_row_pair(top, top + p.rgb_stride, p.y + row * p.width, p.y + (row + 1) * p.width,
                     p.u + row / 2 * half, p.v + row / 2 * half, p.u_sum, p.v_sum, p.width);
  }
}

// The 3-byte pixel loads vectorise only with byte shuffles (SSSE3 and later); the baseline
// build has SSE2, so an AVX2 copy is chosen at run time where the processor has it.
[[gnu::target("avx2")]] void convert_avx2(const Planes& p) {
  convert(p);
}
void convert_baseline(const Planes& p) {
  convert(p);
}

}  // namespace

std::vector<std::uint8_t> rgb_to_i420(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                      std::uint32_t height) {
  const std::size_t w = width & ~1u;
  const std::size_t h = height & ~1u;
  const std::size_t rgb_stride = std::size_t{width} * 3;
  std::vector<std::uint8_t> out(w * h * 3 / 2);
  if (w == 0 || h == 0 || rgb.size() < rgb_stride * height)
    return out;
  const auto sums = std::make_unique_for_overwrite<std::int32_t[]>(2 * w);
  const Planes planes{.rgb = rgb.data(),
                      .rgb_stride = rgb_stride,
                      .y = out.data(),
                      .u = out.data() + w * h,
                      .v = out.data() + w * h + (w / 2) * (h / 2),
                      .u_sum = sums.get(),
                      .v_sum = sums.get() + w,
                      .width = w,
                      .height = h};
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    convert_avx2(planes);
  } else {
    convert_baseline(planes);
  }
  return out;
}

}  // namespace remote_desktop_core::encode
