#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "remote_desktop_core/error/core_error.hpp"

namespace remote_desktop_core::decode {

// One decoded picture: exactly width × height × 4 bytes of RGBA, rows from the top, no padding.
struct DecodedFrame {
  std::vector<std::uint8_t> rgba;
  std::uint64_t timestamp = 0;
  std::uint32_t width = 0;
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
};

}  // namespace remote_desktop_core::decode
