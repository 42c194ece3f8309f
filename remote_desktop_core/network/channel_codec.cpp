#include "remote_desktop_core/network/channel_codec.hpp"

#include <algorithm>

#include "remote_desktop_core/unicode/utf8.hpp"

namespace remote_desktop_core::network {
namespace {

enum Kind : std::uint8_t {
  kVideoFrame = 1,
  INPUT = 2,
  kAuthRequest = 3,
  kAuthResult = 4,
  kVideoFramePiece = 5,
  KEY_FRAME_REQUEST = 6,
};

constexpr std::size_t FRAME_HEADER = 10;  // kind, keyframe, timestamp
constexpr std::size_t INPUT_RESERVE = 64;

void append(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

template <typename T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t shift = 0; shift < 8 * sizeof(T); shift += 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

template <typename T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>(value | T(T{bytes[offset + i]} << (8 * i)));
  }
  return value;
}

std::vector<std::uint8_t> piece_message(std::uint32_t frame_id, std::uint16_t index,
                                        std::uint16_t count, bool keyframe, std::uint64_t timestamp,
                                        std::uint32_t total_size,
                                        std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(FRAME_PIECE_HEADER + data.size());
  out.push_back(kVideoFramePiece);
  append_le(out, frame_id);
  append_le(out, index);
  append_le(out, count);
  out.push_back(keyframe ? 1 : 0);
  append_le(out, timestamp);
  append_le(out, total_size);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<DataChannelMessage> decode_piece(std::span<const std::uint8_t> message) {
  if (message.size() < FRAME_PIECE_HEADER)
    return std::nullopt;
  DataChannelMessage::VideoFramePiece piece;
  piece.frame_id = read_le<std::uint32_t>(message, 1);
  piece.index = read_le<std::uint16_t>(message, 5);
  piece.count = read_le<std::uint16_t>(message, 7);
  piece.keyframe = message[9] != 0;
  piece.timestamp = read_le<std::uint64_t>(message, 10);
  piece.total_size = read_le<std::uint32_t>(message, 18);
  const std::size_t size = message.size() - FRAME_PIECE_HEADER;
  // A single piece would have been a kind 1 message.
  if (piece.count < 2 || piece.count > MAX_FRAME_PIECES || piece.index >= piece.count ||
      piece.total_size > MAX_FRAME_SIZE || size > piece.total_size)
    return std::nullopt;
  piece.data.assign(message.begin() + FRAME_PIECE_HEADER, message.end());
  return DataChannelMessage{std::move(piece)};
}

}  // namespace

std::vector<std::uint8_t> encode_frame_message(const encode::EncodedFrame& frame) {
  std::vector<std::uint8_t> out;
  out.reserve(FRAME_HEADER + frame.data.size());
  out.push_back(kVideoFrame);
  out.push_back(frame.keyframe ? 1 : 0);
  append_le(out, frame.timestamp);
  out.insert(out.end(), frame.data.begin(), frame.data.end());
  return out;
}

std::vector<std::uint8_t> encode_input_message(const input::InputEvent& event) {
  std::vector<std::uint8_t> out;
  out.reserve(INPUT_RESERVE);
  out.push_back(INPUT);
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

std::vector<std::uint8_t> encode_frame_piece(const DataChannelMessage::VideoFramePiece& piece) {
  return piece_message(piece.frame_id, piece.index, piece.count, piece.keyframe, piece.timestamp,
                       piece.total_size, piece.data);
}

std::vector<std::uint8_t> encode_key_frame_request() {
  return {KEY_FRAME_REQUEST};
}

std::vector<std::vector<std::uint8_t>> encode_video_messages(const encode::EncodedFrame& frame,
                                                             std::uint32_t frame_id) {
  std::vector<std::vector<std::uint8_t>> messages;
  const std::size_t size = frame.data.size();
  if (FRAME_HEADER + size <= MAX_CHANNEL_MESSAGE) {
    messages.push_back(encode_frame_message(frame));
    return messages;
  }
  if (size > MAX_FRAME_SIZE)
    return messages;
  const std::size_t count = (size + FRAME_PIECE_PAYLOAD - 1) / FRAME_PIECE_PAYLOAD;
  messages.reserve(count);
  const std::span<const std::uint8_t> data(frame.data);
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t offset = index * FRAME_PIECE_PAYLOAD;
    messages.push_back(piece_message(
        frame_id, static_cast<std::uint16_t>(index), static_cast<std::uint16_t>(count),
        frame.keyframe, frame.timestamp, static_cast<std::uint32_t>(size),
        data.subspan(offset, std::min(FRAME_PIECE_PAYLOAD, size - offset))));
  }
  return messages;
}

std::optional<DataChannelMessage> decode_channel_message(std::span<const std::uint8_t> message) {
  if (message.empty())
    return std::nullopt;
  const std::span<const std::uint8_t> body = message.subspan(1);
  switch (message[0]) {
    case kVideoFrame: {
      if (message.size() < FRAME_HEADER)
        return std::nullopt;
      encode::EncodedFrame frame;
      frame.keyframe = message[1] != 0;
      frame.timestamp = read_le<std::uint64_t>(message, 2);
      frame.data.assign(message.begin() + FRAME_HEADER, message.end());
      return DataChannelMessage{DataChannelMessage::VideoFrame{std::move(frame)}};
    }
    case INPUT: {
      auto event = input::deserialize_input_event(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      if (!event)
        return std::nullopt;
      return DataChannelMessage{DataChannelMessage::Input{std::move(*event)}};
    }
    case kAuthRequest: {
      if (!unicode::is_valid_utf8(body))
        return std::nullopt;
      return DataChannelMessage{DataChannelMessage::AuthRequest{
          std::string(reinterpret_cast<const char*>(body.data()), body.size())}};
    }
    case kAuthResult: {
      if (message.size() < 2)
        return std::nullopt;
      return DataChannelMessage{
          DataChannelMessage::AuthResult{message[1] != 0, unicode::utf8_lossy(message.subspan(2))}};
    }
    case kVideoFramePiece:
      return decode_piece(message);
    case KEY_FRAME_REQUEST:
      if (message.size() != 1)
        return std::nullopt;
      return DataChannelMessage{DataChannelMessage::KeyFrameRequest{}};
    default:
      return std::nullopt;
  }
}

}  // namespace remote_desktop_core::network
