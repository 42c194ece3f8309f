#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "remote_desktop_core/decode/yuv_colours.hpp"
#include "remote_desktop_core/error/core_error.hpp"

namespace remote_desktop_core::decode {

// A picture's I420 samples plane by plane without padding: the chroma planes at half the width
// and height, rounded up; read with `colours`.
struct I420Planes {
  std::vector<std::uint8_t> y, u, v;
  YuvColours colours;
};

// One decoded picture: exactly width × height × 4 bytes of RGBA, rows from the top, no padding;
// or, when `rgba` is empty, its samples in `planes`, converted only when someone needs the RGBA
// (rgba_of in i420_to_rgba.hpp).
struct DecodedFrame {
  std::vector<std::uint8_t> rgba;
  std::uint64_t timestamp = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  I420Planes planes{};
};

// What decode_into made of one access unit.
struct DecodeOutcome {
  enum class Kind : std::uint8_t {
    nothing,    // no picture: held back, skipped by the encoder, or undecodable
    picture,    // a picture, written into the frame that was given (if one was)
    unchanged,  // a picture equal to the last one written into a frame: nothing written
  };
  Kind kind = Kind::nothing;
  std::uint32_t width = 0;  // of the picture, when there is one
  std::uint32_t height = 0;
};

// Decodes received access units. One task at a time; not bound to a thread.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  // Nothing when no picture is ready after this packet, including an undecodable one.
  // Errors are of the Decoding kind.
  virtual error::Result<std::optional<DecodedFrame>> decode_packet(
      std::span<const std::uint8_t> data, std::uint64_t timestamp) = 0;

  // The decode task's way: decodes like decode_packet, but writes the picture into `*into`
  // (reusing its buffer) only when `into` is given, so that a picture that a newer one will
  // replace before anyone sees it costs no conversion. A decoder may report a picture equal to
  // the last one it wrote as unchanged and write nothing. This default converts every picture
  // through decode_packet and never reports one unchanged.
  virtual error::Result<DecodeOutcome> decode_into(std::span<const std::uint8_t> data,
                                                   std::uint64_t timestamp, DecodedFrame* into) {
    auto picture = decode_packet(data, timestamp);
    if (picture.has_error())
      return picture.error();
    if (!*picture)
      return DecodeOutcome{};
    DecodeOutcome outcome{DecodeOutcome::Kind::picture, (*picture)->width, (*picture)->height};
    if (into != nullptr)
      *into = std::move(**picture);
    return outcome;
  }

  // As decode_into, but the decoder may leave a picture written into `*into` as its I420 planes
  // (reusing their buffers), so that only a picture someone reads is converted. This default
  // writes RGBA through decode_into.
  virtual error::Result<DecodeOutcome> decode_planes_into(std::span<const std::uint8_t> data,
                                                          std::uint64_t timestamp,
                                                          DecodedFrame* into) {
    return decode_into(data, timestamp, into);
  }
};

}  // namespace remote_desktop_core::decode
