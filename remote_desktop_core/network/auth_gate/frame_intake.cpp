#include "remote_desktop_core/network/auth_gate/frame_intake.hpp"

#include <cstddef>
#include <utility>

#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_core::network::auth_gate {
namespace {

// The handler's lines belong to the channel they read.
constexpr log::Target logger{"remote_desktop_core::network::webrtc_peer"};

FrameReassembler::Step logged(FrameReassembler::Step step) {
  if (step.lost) {
    logger.warn("Кадр из частей неполон — отброшен");
  }
  return step;
}

}  // namespace

FrameReassembler::Step FrameIntake::join(DataChannelMessage::VideoFrame message) {
  // The sender never interleaves a whole frame with the pieces of another.
  const bool lost = reassembler_.interrupt();
  return logged(FrameReassembler::Step{.frame = std::move(message.frame), .lost = lost});
}

FrameReassembler::Step FrameIntake::join(DataChannelMessage::VideoFramePiece piece) {
  return logged(reassembler_.add(std::move(piece)));
}

bool FrameIntake::offer(encode::EncodedFrame frame) {
  const std::size_t size = frame.data.size();
  if (!queued_bytes_.fits(size, frames_.size()) ||
      frames_.try_send(std::move(frame)) != runtime::TrySend::ok) {
    logger.warn("Видеоочередь переполнена, кадр отброшен");
    return false;
  }
  queued_bytes_.add(size);
  return true;
}

bool FrameIntake::has_room_for_any_frame() {
  return !frames_.full() && queued_bytes_.fits(network::MAX_FRAME_SIZE, frames_.size());
}

}  // namespace remote_desktop_core::network::auth_gate
