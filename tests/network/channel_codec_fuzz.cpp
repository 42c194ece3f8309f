// Data-channel bytes come from an unauthenticated peer. Besides memory safety, every message
// that decodes must encode back to what was received (up to the normalised flag bytes and the
// replaced text of a result), and decode again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/network/utf8.hpp"

namespace network = remote_desktop_core::network;
using Message = network::DataChannelMessage;

namespace {

void check(bool condition) {
  if (!condition)
    std::abort();
}

std::vector<std::uint8_t> encode(const Message& message) {
  if (auto* m = std::get_if<Message::VideoFrame>(&message.value)) {
    return network::encode_frame_message(m->frame);
  }
  if (auto* m = std::get_if<Message::Input>(&message.value)) {
    return network::encode_input_message(m->event);
  }
  if (auto* m = std::get_if<Message::AuthRequest>(&message.value)) {
    return network::encode_auth_request(m->password);
  }
  const auto& m = std::get<Message::AuthResult>(message.value);
  return network::encode_auth_result(m.ok, m.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> received(data, size);
  const auto decoded = network::decode_channel_message(received);
  if (!decoded)
    return 0;

  const std::vector<std::uint8_t> again = encode(*decoded);
  check(!again.empty() && again[0] == received[0]);
  if (std::holds_alternative<Message::VideoFrame>(decoded->value)) {
    std::vector<std::uint8_t> normalised(received.begin(), received.end());
    normalised[1] = normalised[1] != 0 ? 1 : 0;
    check(again == normalised);
  } else if (std::holds_alternative<Message::AuthRequest>(decoded->value)) {
    check(std::equal(again.begin(), again.end(), received.begin(), received.end()));
  } else if (auto* result = std::get_if<Message::AuthResult>(&decoded->value)) {
    check(network::is_valid_utf8(result->text));
  }
  check(network::decode_channel_message(again) == decoded);
  return 0;
}
