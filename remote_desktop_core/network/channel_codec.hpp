#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote_desktop_core/encode/video_encoder.hpp"
#include "remote_desktop_core/input/input_event.hpp"

namespace remote_desktop_core::network {

// One message of the peer protocol on the session's data channel. The first byte is the kind;
// the rest runs to the end of the data-channel message (no length field, no padding):
//   1 VideoFrame   [1][keyframe u8][timestamp u64 LE][H.264 access unit]
//   2 Input        [2][compact JSON of one InputEvent]
//   3 AuthRequest  [3][password, UTF-8]
//   4 AuthResult   [4][ok u8][text, UTF-8]
struct DataChannelMessage {
  struct VideoFrame {
    encode::EncodedFrame frame;
    friend bool operator==(const VideoFrame& a, const VideoFrame& b) {
      return a.frame.data == b.frame.data && a.frame.timestamp == b.frame.timestamp &&
             a.frame.keyframe == b.frame.keyframe;
    }
  };
  struct Input {
    input::InputEvent event;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct AuthRequest {
    std::string password;
    friend bool operator==(const AuthRequest&, const AuthRequest&) = default;
  };
  struct AuthResult {
    bool ok = false;
    std::string text;
    friend bool operator==(const AuthResult&, const AuthResult&) = default;
  };

  std::variant<VideoFrame, Input, AuthRequest, AuthResult> value;
  friend bool operator==(const DataChannelMessage&, const DataChannelMessage&) = default;
};

// The encoders never fail and never return an empty message.
std::vector<std::uint8_t> encode_frame_message(const encode::EncodedFrame& frame);
std::vector<std::uint8_t> encode_input_message(const input::InputEvent& event);
std::vector<std::uint8_t> encode_auth_request(std::string_view password);
std::vector<std::uint8_t> encode_auth_result(bool ok, std::string_view text);

// Reads bytes that came from the peer, who is not trusted: any input is safe. Nothing when the
// message is broken (empty, too short, unknown kind, unreadable event, password not UTF-8);
// it does not say why. The result owns copies of everything it keeps.
std::optional<DataChannelMessage> decode_channel_message(std::span<const std::uint8_t> message);

}  // namespace remote_desktop_core::network
