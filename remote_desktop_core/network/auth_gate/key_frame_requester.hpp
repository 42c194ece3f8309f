#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "remote_desktop_core/network/auth_gate/channel_message_handler.hpp"

namespace remote_desktop_core::network::auth_gate {

// A request not answered by a key frame within this time is sent again.
inline constexpr std::chrono::milliseconds KEY_FRAME_RETRY{1000};

// The viewing side's key-frame requests to the sharing side: a KeyFrameRequest goes out when a
// picture is lost and none is in flight; a request stays in flight until a key frame was queued
// for decoding or KEY_FRAME_RETRY has passed. Shared by the channel handler and the decode task;
// thread-safe, the lock is never held across the send.
class KeyFrameRequester {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit KeyFrameRequester(ReplySink send, Clock::duration retry = KEY_FRAME_RETRY,
                             Now now = &Clock::now);

  // True when this call sent a request.
  bool ask();
  void key_frame_arrived();

 private:
  ReplySink send_;
  Clock::duration retry_;
  Now now_;
  std::mutex mutex_;
  bool in_flight_ = false;
  Clock::time_point sent_at_{};
};

}  // namespace remote_desktop_core::network::auth_gate
