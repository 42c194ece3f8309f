#include "remote_desktop_core/network/frame_reassembler.hpp"

#include <utility>

namespace remote_desktop_core::network {
namespace {

bool same_frame(const DataChannelMessage::VideoFramePiece& a,
                const DataChannelMessage::VideoFramePiece& b) {
  return a.frame_id == b.frame_id && a.count == b.count && a.keyframe == b.keyframe &&
         a.timestamp == b.timestamp && a.total_size == b.total_size;
}

}  // namespace

FrameReassembler::Step FrameReassembler::add(DataChannelMessage::VideoFramePiece piece) {
  Step step;
  if (piece.index == 0) {
    step.lost = interrupt();
    Partial started;
    started.data = std::move(piece.data);
    started.header = std::move(piece);
    started.header.data.clear();
    started.next = 1;
    current_ = std::move(started);
  } else if (!current_ || piece.index != current_->next || !same_frame(piece, current_->header)) {
    current_.reset();
    step.lost = true;
    return step;
  } else {
    current_->data.insert(current_->data.end(), piece.data.begin(), piece.data.end());
    ++current_->next;
  }
  Partial& partial = *current_;
  // The decoder rejects pieces larger than the announced size, but not their sum.
  if (partial.data.size() > partial.header.total_size) {
    current_.reset();
    step.lost = true;
    return step;
  }
  if (partial.next < partial.header.count)
    return step;
  if (partial.data.size() != partial.header.total_size) {
    current_.reset();
    step.lost = true;
    return step;
  }
  step.frame = encode::EncodedFrame{std::move(partial.data), partial.header.timestamp,
                                    partial.header.keyframe};
  current_.reset();
  return step;
}

bool FrameReassembler::interrupt() {
  const bool cut = current_.has_value();
  current_.reset();
  return cut;
}

}  // namespace remote_desktop_core::network
