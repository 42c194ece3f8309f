#include "remote_desktop_core/network/auth_gate/key_frame_requester.hpp"

#include <utility>
#include <vector>

#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"

namespace remote_desktop_core::network::auth_gate {
namespace {

constexpr log::Target logger{"remote_desktop_core::network::auth_gate"};

}  // namespace

KeyFrameRequester::KeyFrameRequester(ReplySink send, Clock::duration retry, Now now)
    : send_(std::move(send)), retry_(retry), now_(std::move(now)) {}

bool KeyFrameRequester::ask() {
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    if (in_flight_ && now - sent_at_ < retry_)
      return false;
    // A failed send stays in flight too: on a closed channel it is not tried for every frame.
    in_flight_ = true;
    sent_at_ = now;
  }
  const std::vector<std::uint8_t> request = encode_key_frame_request();
  const error::Result<void> sent = send_(request);
  if (sent.has_error()) {
    logger.warn("Не удалось запросить ключевой кадр: {}", sent.error().detail());
  } else {
    logger.info("Запрошен ключевой кадр");
  }
  return true;
}

void KeyFrameRequester::key_frame_arrived() {
  std::lock_guard lock(mutex_);
  in_flight_ = false;
}

}  // namespace remote_desktop_core::network::auth_gate
