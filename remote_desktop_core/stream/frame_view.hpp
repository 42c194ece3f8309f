#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "remote_desktop_core/decode/frame_snapshot.hpp"
#include "remote_desktop_core/decode/video_decoder.hpp"
#include "remote_desktop_core/runtime/notify.hpp"

namespace remote_desktop_core::stream {

// The viewer's latest decoded picture and the count of pictures stored so far. Copies share the
// same slot and counter: the decode task stores through its copy while the command layer reads
// through another, and either may outlive the other. Thread-safe; the lock is held only for a
// replacement, a copy or a buffer hand-over, never across a wait.
class FrameView {
 public:
  // The newest picture, shared with the view and never changed; `seq` as in FrameSnapshot.
  struct Latest {
    std::shared_ptr<const decode::DecodedFrame> frame;
    std::uint64_t seq = 0;
  };

  FrameView();

  // Replaces the stored picture and counts it. Called by the decode task only.
  void store_decoded_frame(decode::DecodedFrame frame);

  // The pixel buffer of a picture that is no longer stored nor read, for the decode task to
  // write its next picture into; empty when there is none. Buffers go round this way so that a
  // stream of pictures does not allocate and fault in a new picture's memory each time.
  std::vector<std::uint8_t> take_buffer();
  // The same for a picture held as planes: their buffers, empty when there are none.
  decode::I420Planes take_planes();

  // A copy of the newest picture as RGBA (one held as planes is converted), nothing before the
  // first. Its `seq` is read before the lock is taken, so the picture may be newer than `seq`,
  // never older.
  std::optional<decode::FrameSnapshot> latest_frame() const;

  // The newest picture without copying it, under the same rule for `seq`.
  std::optional<Latest> latest() const;

  // The number of pictures stored so far.
  std::uint64_t current_seq() const;

  // While the subscription lives, `on_store` runs after every store, on the storing thread: it
  // must be short and must not block (waking a wait is what it is for).
  [[nodiscard]] runtime::Notify::Subscription on_store(std::function<void()> on_store) const;

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<const decode::DecodedFrame> frame;
    std::vector<std::uint8_t> spare;  // a released picture's buffer, empty when none
    decode::I420Planes spare_planes;  // the same of a picture held as planes
  };
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<std::atomic<std::uint64_t>> seq_;
  std::shared_ptr<runtime::Notify> stored_;
};

}  // namespace remote_desktop_core::stream
