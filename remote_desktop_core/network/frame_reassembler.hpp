#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "remote_desktop_core/encode/video_encoder.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"

namespace remote_desktop_core::network {

// Puts the kind 5 pieces of one access unit back together on the viewing side. The channel is
// ordered and the sender never interleaves two access units, so the only sound sequence is
// index 0, 1, ... count - 1 of one frame, every piece repeating the first one's header. Anything
// else (a gap, a duplicate, a changed header, a stray piece, data beyond the announced size, a
// new frame or a whole kind 1 frame cutting in) loses the frame in progress; the caller then
// needs a key frame. At most one frame is buffered, never more than MAX_FRAME_SIZE bytes.
// Used by one task at a time.
class FrameReassembler {
 public:
  struct Step {
    // The whole access unit, once its last piece arrived.
    std::optional<encode::EncodedFrame> frame;
    // A picture is gone: a frame in progress was dropped, or this piece belongs to none.
    bool lost = false;
  };

  Step add(DataChannelMessage::VideoFramePiece piece);
  // A whole frame arrived in one message; true when it cut a frame in progress short.
  bool interrupt();
  // Bytes held for the frame in progress.
  std::size_t buffered() const { return current_ ? current_->data.size() : 0; }

 private:
  struct Partial {
    DataChannelMessage::VideoFramePiece header;  // the first piece's, without its data
    std::uint16_t next = 0;
    std::vector<std::uint8_t> data;
  };
  std::optional<Partial> current_;
};

}  // namespace remote_desktop_core::network
