#pragma once

#include <cstddef>
#include <deque>

namespace remote_desktop_core::network::auth_gate {

// The most bytes of received frames that may wait for the viewer's decode task at once, besides
// the FRAME_QUEUE_CAPACITY bound on their number: without it a sharer could make the viewer hold
// 64 access units of the largest size a viewer reassembles.
inline constexpr std::size_t FRAME_QUEUE_BYTES = 64 * 1024 * 1024;

// The bytes held by the frames in the viewer's frame queue. The channel handler is the queue's
// only sender and the queue is first in, first out, so the frames still waiting are the last
// ones the handler queued, as many as the queue holds: the consumer's takes need no report.
// Used by the message tasks, one at a time.
class QueuedFrameBytes {
 public:
  QueuedFrameBytes() = default;
  explicit QueuedFrameBytes(std::size_t budget) : budget_(budget) {}

  // Whether a frame of `size` bytes fits while the queue holds `queued` frames. Forgets the
  // frames the consumer has taken since the last call.
  bool fits(std::size_t size, std::size_t queued);
  // A frame of `size` bytes went into the queue.
  void add(std::size_t size);
  // The bytes as of the last call to fits() and the adds after it.
  std::size_t held() const { return held_; }

 private:
  std::size_t budget_ = FRAME_QUEUE_BYTES;
  std::deque<std::size_t> sizes_;  // oldest first
  std::size_t held_ = 0;
};

}  // namespace remote_desktop_core::network::auth_gate
