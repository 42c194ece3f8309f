#include "remote_desktop_core/stream/frame_view.hpp"

#include <utility>

namespace remote_desktop_core::stream {

FrameView::FrameView()
    : slot_(std::make_shared<Slot>()), seq_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void FrameView::store_decoded_frame(decode::DecodedFrame frame) {
  std::optional<decode::DecodedFrame> previous;  // released after the lock
  const std::lock_guard lock(slot_->mutex);
  previous = std::exchange(slot_->frame, std::move(frame));
  seq_->fetch_add(1, std::memory_order_seq_cst);
}

std::optional<decode::FrameSnapshot> FrameView::latest_frame() const {
  const std::uint64_t seq = seq_->load(std::memory_order_seq_cst);
  const std::lock_guard lock(slot_->mutex);
  if (!slot_->frame)
    return std::nullopt;
  const decode::DecodedFrame& f = *slot_->frame;
  return decode::FrameSnapshot{f.rgba, f.timestamp, f.width, f.height, seq};
}

std::uint64_t FrameView::current_seq() const {
  return seq_->load(std::memory_order_seq_cst);
}

}  // namespace remote_desktop_core::stream
