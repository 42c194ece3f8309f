#pragma once

#include <utility>

#include "remote_desktop_core/encode/video_encoder.hpp"
#include "remote_desktop_core/network/auth_gate/queued_frame_bytes.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/network/frame_reassembler.hpp"
#include "remote_desktop_core/runtime/channel.hpp"

namespace remote_desktop_core::network::auth_gate {

// The peer's video messages on their way into the frame queue: the pieces of an access unit are
// joined, and a whole frame goes in without waiting while the queue has room, by its count and by
// FRAME_QUEUE_BYTES. Logs every frame it loses or drops. The channel handler's only way into the
// queue; used by its message tasks, one at a time.
class FrameIntake {
 public:
  explicit FrameIntake(runtime::Sender<encode::EncodedFrame> frames) : frames_(std::move(frames)) {}

  // A whole frame in one message; `lost` when it cut a frame in progress short.
  FrameReassembler::Step join(DataChannelMessage::VideoFrame message);
  // One piece; the frame once its last piece came, `lost` when a picture is gone.
  FrameReassembler::Step join(DataChannelMessage::VideoFramePiece piece);
  // False when the frame found no room, or the queue's receiver gone, and was dropped.
  bool offer(encode::EncodedFrame frame);
  // Whether a frame of any size would find room now.
  bool has_room_for_any_frame();

 private:
  runtime::Sender<encode::EncodedFrame> frames_;
  FrameReassembler reassembler_;
  QueuedFrameBytes queued_bytes_;
};

}  // namespace remote_desktop_core::network::auth_gate
