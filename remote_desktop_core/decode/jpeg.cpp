#include "remote_desktop_core/decode/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace remote_desktop_core::decode {
namespace {

struct HandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct BufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

error::CoreError jpeg_error(std::string_view description) {
  return error::CoreError::decoding(fmt::format("JPEG: {}", description));
}

}  // namespace

error::Result<std::vector<std::uint8_t>> encode_jpeg(const FrameSnapshot& frame,
                                                     std::uint8_t quality) {
  return encode_jpeg(frame.rgba, frame.width, frame.height, quality);
}

error::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgba,
                                                     std::uint32_t frame_width,
                                                     std::uint32_t frame_height,
                                                     std::uint8_t quality) {
  // The library reads width × height pixels whatever the buffer holds. It takes the RGBA bytes
  // as they are and skips every fourth, which is the packed RGB picture without a copy.
  if (rgba.size() / 4 < std::uint64_t{frame_width} * frame_height) {
    return jpeg_error(fmt::format("{} bytes of RGBA are too few for {}x{} pixels", rgba.size(),
                                  frame_width, frame_height));
  }
  const std::unique_ptr<void, HandleDeleter> handle{tjInitCompress()};
  if (!handle)
    return jpeg_error(tjGetErrorStr2(nullptr));
  // The library allocates and grows the output itself: a buffer handed in beforehand is not
  // released when it is outgrown.
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int width = static_cast<int>(std::min<std::uint32_t>(frame_width, 1u << 30));
  const int height = static_cast<int>(std::min<std::uint32_t>(frame_height, 1u << 30));
  const int rv = tjCompress2(handle.get(), rgba.data(), width, 0, height, TJPF_RGBX, &raw, &size,
                             TJSAMP_444, std::clamp<int>(quality, 1, 100), 0);
  const std::unique_ptr<unsigned char, BufferDeleter> buffer{raw};
  if (rv != 0)
    return jpeg_error(tjGetErrorStr2(handle.get()));
  return std::vector<std::uint8_t>(raw, raw + size);
}

}  // namespace remote_desktop_core::decode
