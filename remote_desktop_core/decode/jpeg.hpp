#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "remote_desktop_core/decode/frame_snapshot.hpp"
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

}  // namespace remote_desktop_core::decode
