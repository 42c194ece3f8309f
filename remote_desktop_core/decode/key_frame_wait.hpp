#pragma once

#include <cstdint>
#include <optional>

namespace remote_desktop_core::decode {

// How long, in the sharing side's frame time, the frames after a lost picture are skipped while
// a key frame is awaited. A sharing side that never answers a key-frame request would otherwise
// freeze the view for the rest of the session.
inline constexpr std::uint64_t KEY_FRAME_WAIT_MS = 3000;

// The viewing side's wait for a key frame after a lost picture: the frames that follow refer to
// it and are skipped. Once a wait has run out without a key frame, the peer is taken for one that
// does not answer, and later losses skip nothing until a key frame has shown otherwise. Not
// thread-safe: one per consumer.
class KeyFrameWait {
 public:
  void picture_lost() {
    if (!peer_answers_)
      return;
    waiting_ = true;
    since_.reset();
  }

  // True when the received frame of `timestamp` is to be skipped; a key frame ends the wait.
  bool skip(bool keyframe, std::uint64_t timestamp) {
    if (keyframe) {
      waiting_ = false;
      peer_answers_ = true;
      return false;
    }
    if (!waiting_)
      return false;
    if (!since_)
      since_ = timestamp;
    if (timestamp < *since_ + KEY_FRAME_WAIT_MS)
      return true;  // also a clock that went back: the frame is still not usable
    waiting_ = false;
    peer_answers_ = false;
    return false;
  }

  bool waiting() const { return waiting_; }

 private:
  bool waiting_ = false;
  bool peer_answers_ = true;
  std::optional<std::uint64_t> since_;
};

}  // namespace remote_desktop_core::decode
