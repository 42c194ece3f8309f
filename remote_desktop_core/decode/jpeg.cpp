#include "remote_desktop_core/decode/jpeg.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "remote_desktop_core/decode/i420_to_rgba.hpp"

namespace remote_desktop_core::decode {
namespace {

struct BufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

error::CoreError jpeg_error(std::string_view description) {
  return error::CoreError::decoding(fmt::format("JPEG: {}", description));
}

}  // namespace

struct JpegEncoder::Compressor {
  tjhandle handle = tjInitCompress();
  ~Compressor() {
    if (handle != nullptr)
      tjDestroy(handle);
  }
};

JpegEncoder::JpegEncoder() = default;
JpegEncoder::~JpegEncoder() = default;

error::Result<std::span<std::uint8_t>> JpegEncoder::encode(std::span<const std::uint8_t> rgba,
                                                           std::uint32_t frame_width,
                                                           std::uint32_t frame_height,
                                                           std::uint8_t quality,
                                                           std::size_t front) {
  // The library reads width × height pixels whatever the buffer holds. It takes the RGBA bytes
  // as they are and skips every fourth, which is the packed RGB picture without a copy.
  if (rgba.size() / 4 < std::uint64_t{frame_width} * frame_height) {
    return jpeg_error(fmt::format("{} bytes of RGBA are too few for {}x{} pixels", rgba.size(),
                                  frame_width, frame_height));
  }
  if (!compressor_)
    compressor_ = std::make_unique<Compressor>();
  if (compressor_->handle == nullptr) {
    compressor_.reset();
    return jpeg_error(tjGetErrorStr2(nullptr));
  }
  tjhandle handle = compressor_->handle;
  const int width = static_cast<int>(std::min<std::uint32_t>(frame_width, 1u << 30));
  const int height = static_cast<int>(std::min<std::uint32_t>(frame_height, 1u << 30));
  const int clamped = std::clamp<int>(quality, 1, 100);
  // The bound the library itself gives; a size it refuses is left to the compressor to refuse
  // with its own words.
  const unsigned long bound = tjBufSize(width, height, TJSAMP_444);
  if (bound == static_cast<unsigned long>(-1)) {
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    const int rv = tjCompress2(handle, rgba.data(), width, 0, height, TJPF_RGBX, &raw, &size,
                               TJSAMP_444, clamped, 0);
    const std::unique_ptr<unsigned char, BufferDeleter> buffer{raw};
    return jpeg_error(rv != 0 ? tjGetErrorStr2(handle) : "no bound for the picture's size");
  }
  const std::size_t needed = front + bound;
  if (capacity_ < needed) {
    // Uninitialised: only the pages the library writes are ever touched.
    buffer_.reset();
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
    capacity_ = needed;
  }
  unsigned char* out = buffer_.get() + front;
  unsigned long size = bound;
  const int rv = tjCompress2(handle, rgba.data(), width, 0, height, TJPF_RGBX, &out, &size,
                             TJSAMP_444, clamped, TJFLAG_NOREALLOC);
  if (rv != 0)
    return jpeg_error(tjGetErrorStr2(handle));
  return std::span<std::uint8_t>(buffer_.get(), front + size);
}

error::Result<std::span<std::uint8_t>> JpegEncoder::encode(const DecodedFrame& picture,
                                                           std::uint8_t quality,
                                                           std::size_t front) {
  return encode(rgba_of(picture, rgba_), picture.width, picture.height, quality, front);
}

error::Result<std::vector<std::uint8_t>> encode_jpeg(const FrameSnapshot& frame,
                                                     std::uint8_t quality) {
  return encode_jpeg(frame.rgba, frame.width, frame.height, quality);
}

error::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgba,
                                                     std::uint32_t frame_width,
                                                     std::uint32_t frame_height,
                                                     std::uint8_t quality) {
  JpegEncoder encoder;
  auto file = encoder.encode(rgba, frame_width, frame_height, quality);
  if (!file)
    return file.error();
  return std::vector<std::uint8_t>(file->begin(), file->end());
}

}  // namespace remote_desktop_core::decode
