#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "remote_desktop_core/capture/frame.hpp"
#include "remote_desktop_core/error/core_error.hpp"

namespace remote_desktop_core::encode {

// One encoded picture: one Annex B access unit exactly as the encoder produced it (start codes
// included). An encoder gives none for a picture it skipped; the frame sender sends no empty one,
// which a standard decoder would refuse.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp = 0;  // the source Frame's timestamp
  bool keyframe = false;        // an IDR or I picture
};

// Encodes captured frames. One task at a time; not bound to a thread.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Errors are of the Encoding kind. Callers send every element, in order.
  virtual error::Result<std::vector<EncodedFrame>> encode_frame(const capture::Frame& frame) = 0;
  // Makes the next encoded picture an IDR, which the viewer can decode without any earlier one.
  // An encoder without the means keeps its own key-frame schedule.
  virtual void force_intra_frame() {}
  // Makes the encoder take frames of `width` x `height` from now on, its stream starting anew
  // with an IDR: the captured screen changed its size. Errors are of the Encoding kind, and the
  // encoder then keeps its size; one without the means refuses.
  virtual error::Result<void> resize(std::uint32_t width, std::uint32_t height) {
    return error::CoreError::encoding("the encoder cannot take frames of " + std::to_string(width) +
                                      "x" + std::to_string(height));
  }
};

}  // namespace remote_desktop_core::encode
