// Data-channel bytes come from an unauthenticated peer. Besides memory safety, every message
// that decodes must encode back to what was received (up to the normalised flag bytes and the
// replaced text of a result), and decode again to the same value. The same input, read as a run
// of messages each behind a two-byte little-endian length, drives the viewer's reassembly of
// frame pieces, which must never hold more than one frame's announced size nor give a frame
// that differs from its header.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/network/frame_reassembler.hpp"
#include "remote_desktop_core/unicode/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace network = remote_desktop_core::network;
namespace unicode = remote_desktop_core::unicode;
using Message = network::DataChannelMessage;

namespace {

using fuzz::check;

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
  if (auto* m = std::get_if<Message::AuthResult>(&message.value)) {
    return network::encode_auth_result(m->ok, m->text);
  }
  if (auto* m = std::get_if<Message::VideoFramePiece>(&message.value)) {
    return network::encode_frame_piece(*m);
  }
  return network::encode_key_frame_request();
}

void reassemble(std::span<const std::uint8_t> input) {
  network::FrameReassembler reassembler;
  while (input.size() >= 2) {
    const std::size_t size = std::min<std::size_t>(input[0] | (input[1] << 8), input.size() - 2);
    const auto decoded = network::decode_channel_message(input.subspan(2, size));
    input = input.subspan(2 + size);
    if (!decoded)
      continue;
    if (std::holds_alternative<Message::VideoFrame>(decoded->value)) {
      reassembler.interrupt();
      check(reassembler.buffered() == 0);
      continue;
    }
    const auto* piece = std::get_if<Message::VideoFramePiece>(&decoded->value);
    if (!piece)
      continue;
    const Message::VideoFramePiece header = {piece->frame_id,
                                             piece->index,
                                             piece->count,
                                             piece->keyframe,
                                             piece->timestamp,
                                             piece->total_size,
                                             {}};
    const network::FrameReassembler::Step step = reassembler.add(*piece);
    check(reassembler.buffered() <= header.total_size);
    if (step.frame) {
      check(header.index + 1 == header.count && step.frame->data.size() == header.total_size &&
            step.frame->timestamp == header.timestamp && step.frame->keyframe == header.keyframe);
      check(reassembler.buffered() == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> received(data, size);
  reassemble(received);
  const auto decoded = network::decode_channel_message(received);
  if (!decoded)
    return 0;

  const std::vector<std::uint8_t> again = encode(*decoded);
  check(!again.empty() && again[0] == received[0]);
  if (std::holds_alternative<Message::VideoFrame>(decoded->value)) {
    std::vector<std::uint8_t> normalised(received.begin(), received.end());
    normalised[1] = normalised[1] != 0 ? 1 : 0;
    check(again == normalised);
  } else if (std::holds_alternative<Message::VideoFramePiece>(decoded->value)) {
    std::vector<std::uint8_t> normalised(received.begin(), received.end());
    normalised[9] = normalised[9] != 0 ? 1 : 0;
    check(again == normalised);
  } else if (std::holds_alternative<Message::KeyFrameRequest>(decoded->value)) {
    check(again.size() == 1 && received.size() == 1);
  } else if (std::holds_alternative<Message::AuthRequest>(decoded->value)) {
    check(std::equal(again.begin(), again.end(), received.begin(), received.end()));
  } else if (auto* result = std::get_if<Message::AuthResult>(&decoded->value)) {
    check(unicode::is_valid_utf8(result->text));
  }
  check(network::decode_channel_message(again) == decoded);
  return 0;
}
