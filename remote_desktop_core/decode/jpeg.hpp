#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "remote_desktop_core/decode/frame_snapshot.hpp"
#include "remote_desktop_core/decode/video_decoder.hpp"
#include "remote_desktop_core/error/core_error.hpp"

namespace remote_desktop_core::decode {

// A baseline JFIF file of the snapshot: three components without chroma subsampling, the
// standard quantisation tables scaled for `quality`, clamped to 1..100. Errors are of the
// Decoding kind, "JPEG: {}": a width or height of 0 or beyond the encoder's limit, or fewer
// RGBA bytes than width × height pixels need. Takes no lock; any thread.
error::Result<std::vector<std::uint8_t>> encode_jpeg(const FrameSnapshot& frame,
                                                     std::uint8_t quality);

// The same of `width` × `height` RGBA pixels that are not copied into a snapshot first.
error::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgba,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint8_t quality);

// The encoder of encode_jpeg kept from picture to picture: one compressor, and one output buffer
// sized for the largest file the library can write of the picture's size, so that a stream of
// pictures neither grows nor faults in fresh memory for each. One picture at a time; any thread.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // The file as encode_jpeg writes it, preceded by `front` bytes left to the caller (a header
  // of its own, so that it need not copy the file behind it): the span holds both. It stays
  // valid until the next call. Errors as encode_jpeg's.
  error::Result<std::span<std::uint8_t>> encode(std::span<const std::uint8_t> rgba,
                                                std::uint32_t width, std::uint32_t height,
                                                std::uint8_t quality, std::size_t front = 0);

  // The same of a decoded picture; one held as planes is converted into a buffer the encoder
  // keeps for that. A picture whose planes are too small for its size is refused like too few
  // RGBA bytes.
  error::Result<std::span<std::uint8_t>> encode(const DecodedFrame& picture, std::uint8_t quality,
                                                std::size_t front = 0);

 private:
  struct Compressor;
  std::unique_ptr<Compressor> compressor_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::vector<std::uint8_t> rgba_;  // a picture held as planes, converted
};

}  // namespace remote_desktop_core::decode
