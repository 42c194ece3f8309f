#pragma once

#include <cstddef>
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
//   5 VideoFramePiece, one piece of an access unit too large for one kind 1 message:
//                  [5][frame id u32 LE][index u16 LE][count u16 LE][keyframe u8]
//                  [timestamp u64 LE][total size u32 LE][piece of the access unit]
//   6 KeyFrameRequest [6], nothing after it
// A sender uses kind 1 whenever the whole message fits, so a peer that knows only kinds 1-4
// still gets every such frame byte for byte and merely ignores kinds 5 and 6.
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

  // Every piece of one access unit carries the same id, count, keyframe, timestamp and total
  // size; the pieces' data, in index order, make up the access unit.
  struct VideoFramePiece {
    std::uint32_t frame_id = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    bool keyframe = false;
    std::uint64_t timestamp = 0;
    std::uint32_t total_size = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const VideoFramePiece&, const VideoFramePiece&) = default;
  };
  struct KeyFrameRequest {
    friend bool operator==(const KeyFrameRequest&, const KeyFrameRequest&) = default;
  };

  std::variant<VideoFrame, Input, AuthRequest, AuthResult, VideoFramePiece, KeyFrameRequest> value;
  friend bool operator==(const DataChannelMessage&, const DataChannelMessage&) = default;
};

// The largest message the receiving stack delivers.
inline constexpr std::size_t MAX_CHANNEL_MESSAGE = 65535;
inline constexpr std::size_t FRAME_PIECE_HEADER = 22;
inline constexpr std::size_t FRAME_PIECE_PAYLOAD = MAX_CHANNEL_MESSAGE - FRAME_PIECE_HEADER;
// What a viewer is prepared to reassemble: larger access units are not sent, and a piece that
// announces more is broken.
inline constexpr std::size_t MAX_FRAME_SIZE = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_FRAME_PIECES =
    (MAX_FRAME_SIZE + FRAME_PIECE_PAYLOAD - 1) / FRAME_PIECE_PAYLOAD;

// The encoders never fail and never return an empty message.
std::vector<std::uint8_t> encode_frame_message(const encode::EncodedFrame& frame);
std::vector<std::uint8_t> encode_input_message(const input::InputEvent& event);
std::vector<std::uint8_t> encode_auth_request(std::string_view password);
std::vector<std::uint8_t> encode_auth_result(bool ok, std::string_view text);
std::vector<std::uint8_t> encode_frame_piece(const DataChannelMessage::VideoFramePiece& piece);
std::vector<std::uint8_t> encode_key_frame_request();

// The messages that carry one access unit: a single kind 1 message when it fits into
// MAX_CHANNEL_MESSAGE, else FRAME_PIECE_PAYLOAD-sized kind 5 pieces (the last one shorter) under
// `frame_id`. Empty when the access unit is larger than MAX_FRAME_SIZE.
std::vector<std::vector<std::uint8_t>> encode_video_messages(const encode::EncodedFrame& frame,
                                                             std::uint32_t frame_id);

// Reads bytes that came from the peer, who is not trusted: any input is safe. Nothing when the
// message is broken (empty, too short, unknown kind, unreadable event, password not UTF-8, a
// piece whose header breaks the limits or contradicts itself, a key-frame request with a body);
// it does not say why. The result owns copies of everything it keeps.
std::optional<DataChannelMessage> decode_channel_message(std::span<const std::uint8_t> message);

}  // namespace remote_desktop_core::network
