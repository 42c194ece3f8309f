#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "remote_desktop_core/decode/frame_snapshot.hpp"
#include "remote_desktop_core/decode/video_decoder.hpp"

namespace remote_desktop_core::stream {

// The viewer's latest decoded picture and the count of pictures stored so far. Copies share the
// same slot and counter: the decode task stores through its copy while the command layer reads
// through another, and either may outlive the other. Thread-safe; the lock is held only for a
// replacement or a copy, never across a wait.
class FrameView {
 public:
  FrameView();

  // Replaces the stored picture and counts it. Called by the decode task only.
  void store_decoded_frame(decode::DecodedFrame frame);

  // A copy of the newest picture, nothing before the first. Its `seq` is read before the lock
  // is taken, so the picture may be newer than `seq`, never older.
  std::optional<decode::FrameSnapshot> latest_frame() const;

  // The number of pictures stored so far.
  std::uint64_t current_seq() const;

 private:
  struct Slot {
    std::mutex mutex;
    std::optional<decode::DecodedFrame> frame;
  };
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<std::atomic<std::uint64_t>> seq_;
};

}  // namespace remote_desktop_core::stream
