#include "remote_desktop_core/network/channel_codec.hpp"

#include "remote_desktop_core/network/utf8.hpp"

namespace remote_desktop_core::network {
namespace {

enum Kind : std::uint8_t { kVideoFrame = 1, kInput = 2, kAuthRequest = 3, kAuthResult = 4 };

constexpr std::size_t kFrameHeader = 10;  // kind, keyframe, timestamp
constexpr std::size_t kInputReserve = 64;

void append(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::vector<std::uint8_t> encode_frame_message(const encode::EncodedFrame& frame) {
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeader + frame.data.size());
  out.push_back(kVideoFrame);
  out.push_back(frame.keyframe ? 1 : 0);
  for (int shift = 0; shift < 64; shift += 8) {
    out.push_back(static_cast<std::uint8_t>(frame.timestamp >> shift));
  }
  out.insert(out.end(), frame.data.begin(), frame.data.end());
  return out;
}

std::vector<std::uint8_t> encode_input_message(const input::InputEvent& event) {
  std::vector<std::uint8_t> out;
  out.reserve(kInputReserve);
  out.push_back(kInput);
  append(out, input::serialize_input_event(event));
  return out;
}

std::vector<std::uint8_t> encode_auth_request(std::string_view password) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + password.size());
  out.push_back(kAuthRequest);
  append(out, password);
  return out;
}

std::vector<std::uint8_t> encode_auth_result(bool ok, std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + text.size());
  out.push_back(kAuthResult);
  out.push_back(ok ? 1 : 0);
  append(out, text);
  return out;
}

std::optional<DataChannelMessage> decode_channel_message(std::span<const std::uint8_t> message) {
  if (message.empty())
    return std::nullopt;
  const std::span<const std::uint8_t> body = message.subspan(1);
  switch (message[0]) {
    case kVideoFrame: {
      if (message.size() < kFrameHeader)
        return std::nullopt;
      encode::EncodedFrame frame;
      frame.keyframe = message[1] != 0;
      for (int i = 0; i < 8; ++i) {
        frame.timestamp |= std::uint64_t{message[2 + i]} << (8 * i);
      }
      frame.data.assign(message.begin() + kFrameHeader, message.end());
      return DataChannelMessage{DataChannelMessage::VideoFrame{std::move(frame)}};
    }
    case kInput: {
      auto event = input::deserialize_input_event(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      if (!event)
        return std::nullopt;
      return DataChannelMessage{DataChannelMessage::Input{std::move(*event)}};
    }
    case kAuthRequest: {
      if (!is_valid_utf8(body))
        return std::nullopt;
      return DataChannelMessage{DataChannelMessage::AuthRequest{
          std::string(reinterpret_cast<const char*>(body.data()), body.size())}};
    }
    case kAuthResult: {
      if (message.size() < 2)
        return std::nullopt;
      return DataChannelMessage{
          DataChannelMessage::AuthResult{message[1] != 0, utf8_lossy(message.subspan(2))}};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace remote_desktop_core::network
