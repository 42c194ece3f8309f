#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "remote_desktop_core/decode/frame_snapshot.hpp"
#include "remote_desktop_core/decode/jpeg.hpp"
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

  // The plane buffers of a picture that is no longer stored nor read, for the decode task to
  // write its next picture into; empty when there are none. Buffers go round this way so that a
  // stream of pictures does not allocate and fault in a new picture's memory each time.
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

  // The JPEG encoder of the view's reader, kept with the view from one answer to the next so
  // that its compressor and buffers (some 80 MB for a 4K picture) are made once per view and go
  // with it. Taken while a picture is encoded: nothing when none is kept (the first answer, or
  // another reader has it), and the reader makes its own. One given back after close is dropped.
  std::unique_ptr<decode::JpegEncoder> take_jpeg_encoder();
  void give_back_jpeg_encoder(std::unique_ptr<decode::JpegEncoder> encoder);

  // No picture comes any more: the decode task has ended, or the view is no longer shown. What
  // only served the next pictures and answers goes at once (the spare planes, the kept
  // encoder), whoever still holds a copy; the stored picture stays readable.
  void close();

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<const decode::DecodedFrame> frame;
    decode::I420Planes spare_planes;  // a released picture's planes, empty when none
    std::unique_ptr<decode::JpegEncoder> jpeg_encoder;
    bool closed = false;
  };
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<std::atomic<std::uint64_t>> seq_;
  std::shared_ptr<runtime::Notify> stored_;
};

}  // namespace remote_desktop_core::stream
