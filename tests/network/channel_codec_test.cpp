#include "remote_desktop_core/network/channel_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace remote_desktop_core::network {

void PrintTo(const DataChannelMessage& message, std::ostream* out) {
  struct Printer {
    std::ostream* out;
    void operator()(const DataChannelMessage::VideoFrame& m) const {
      *out << "VideoFrame{keyframe=" << m.frame.keyframe << " timestamp=" << m.frame.timestamp
           << " data=" << ::testing::PrintToString(m.frame.data) << "}";
    }
    void operator()(const DataChannelMessage::Input& m) const {
      *out << "Input{" << input::serialize_input_event(m.event) << "}";
    }
    void operator()(const DataChannelMessage::AuthRequest& m) const {
      *out << "AuthRequest{" << ::testing::PrintToString(m.password) << "}";
    }
    void operator()(const DataChannelMessage::AuthResult& m) const {
      *out << "AuthResult{ok=" << m.ok << " text=" << ::testing::PrintToString(m.text) << "}";
    }
    void operator()(const DataChannelMessage::VideoFramePiece& m) const {
      *out << "VideoFramePiece{id=" << m.frame_id << " " << m.index << "/" << m.count
           << " keyframe=" << m.keyframe << " timestamp=" << m.timestamp
           << " total=" << m.total_size << " data=" << m.data.size() << " bytes}";
    }
    void operator()(const DataChannelMessage::KeyFrameRequest&) const { *out << "KeyFrameRequest"; }
  };
  std::visit(Printer{out}, message.value);
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using Decoded = std::optional<DataChannelMessage>;

Bytes bytes(std::initializer_list<int> head, std::string_view tail = {}) {
  Bytes out;
  for (int b : head)
    out.push_back(static_cast<std::uint8_t>(b));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

DataChannelMessage frame_message(Bytes data, std::uint64_t timestamp, bool keyframe) {
  return {DataChannelMessage::VideoFrame{{std::move(data), timestamp, keyframe}}};
}
DataChannelMessage input_message(input::InputEvent event) {
  return {DataChannelMessage::Input{std::move(event)}};
}
DataChannelMessage auth_request(std::string password) {
  return {DataChannelMessage::AuthRequest{std::move(password)}};
}
DataChannelMessage auth_result(bool ok, std::string text) {
  return {DataChannelMessage::AuthResult{ok, std::move(text)}};
}
DataChannelMessage piece(std::uint32_t id, std::uint16_t index, std::uint16_t count, bool keyframe,
                         std::uint64_t timestamp, std::uint32_t total, Bytes data) {
  return {DataChannelMessage::VideoFramePiece{id, index, count, keyframe, timestamp, total,
                                              std::move(data)}};
}
const DataChannelMessage KEY_FRAME_REQUEST{DataChannelMessage::KeyFrameRequest{}};

// A piece header: kind, id, index, count, keyframe, timestamp, total size, as little-endian bytes.
Bytes piece_header(std::uint32_t id, std::uint16_t index, std::uint16_t count, int keyframe,
                   std::uint64_t timestamp, std::uint32_t total) {
  Bytes out{5};
  auto le = [&out](std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
      out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  le(id, 4);
  le(index, 2);
  le(count, 2);
  out.push_back(static_cast<std::uint8_t>(keyframe));
  le(timestamp, 8);
  le(total, 4);
  return out;
}
Bytes with(Bytes head, std::initializer_list<int> tail) {
  for (int b : tail)
    head.push_back(static_cast<std::uint8_t>(b));
  return head;
}

Bytes encode(const DataChannelMessage& message) {
  struct Encoder {
    Bytes operator()(const DataChannelMessage::VideoFrame& m) const {
      return encode_frame_message(m.frame);
    }
    Bytes operator()(const DataChannelMessage::Input& m) const {
      return encode_input_message(m.event);
    }
    Bytes operator()(const DataChannelMessage::AuthRequest& m) const {
      return encode_auth_request(m.password);
    }
    Bytes operator()(const DataChannelMessage::AuthResult& m) const {
      return encode_auth_result(m.ok, m.text);
    }
    Bytes operator()(const DataChannelMessage::VideoFramePiece& m) const {
      return encode_frame_piece(m);
    }
    Bytes operator()(const DataChannelMessage::KeyFrameRequest&) const {
      return encode_key_frame_request();
    }
  };
  return std::visit(Encoder{}, message.value);
}

const std::string PASSWORD = "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C";  // "пароль"
const std::string REFUSAL =  // "Неверный пароль"
    "\xD0\x9D\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBD\xD1\x8B\xD0\xB9 " + PASSWORD;

// Every encoder's byte layout, and decoding gives back the same values.
TEST(ChannelCodec, EncodersWriteTheLayoutOfTheirKindAndDecodingGivesItBack) {
  struct Case {
    DataChannelMessage message;
    Bytes expected;
  };
  const Case cases[] = {
      {frame_message({0x00, 0x00, 0x00, 0x01, 0x65}, 0x0102030405060708, true),
       bytes({1, 1, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x65})},
      {frame_message({}, 1, false), bytes({1, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
      {frame_message({0xFF}, UINT64_MAX, false),
       bytes({1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {input_message(input::MouseMove{640, -3}), bytes({2}, R"({"MouseMove":{"x":640,"y":-3}})")},
      {input_message(input::KeyDown{"a", {true, false, false, false}}),
       bytes({2}, R"({"KeyDown":{"key":"a","modifiers":{"ctrl":true,"alt":false,)"
                  R"("shift":false,"meta":false}}})")},
      {input_message(input::ClipboardSet{std::string(200, 'x')}),
       bytes({2}, R"({"ClipboardSet":{"text":")" + std::string(200, 'x') + R"("}})")},
      {auth_request(""), bytes({3})},
      {auth_request(PASSWORD), bytes({3}, PASSWORD)},
      {auth_request(std::string("a\0b", 3)), bytes({3, 'a', 0, 'b'})},
      {auth_result(true, ""), bytes({4, 1})},
      {auth_result(false, ""), bytes({4, 0})},
      {auth_result(false, REFUSAL), bytes({4, 0}, REFUSAL)},
      {piece(0x01020304, 0x0070, 0x0081, true, 0x0102030405060708, 0x00700102, {0xAA, 0xBB}),
       bytes({5,    0x04, 0x03, 0x02, 0x01, 0x70, 0x00, 0x81, 0x00, 1,    0x08, 0x07,
              0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x02, 0x01, 0x70, 0x00, 0xAA, 0xBB})},
      {piece(7, 1, 2, false, 0, 5, {}), piece_header(7, 1, 2, 0, 0, 5)},
      {KEY_FRAME_REQUEST, bytes({6})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.message));
    const Bytes encoded = encode(c.message);
    EXPECT_EQ(encoded, c.expected);
    EXPECT_EQ(decode_channel_message(encoded), Decoded(c.message));
  }
}

TEST(ChannelCodec, LargestFrameThatArrivesRoundTrips) {
  Bytes data(65525);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7);
  const DataChannelMessage message = frame_message(data, 42, true);
  const Bytes encoded = encode(message);
  ASSERT_EQ(encoded.size(), 65535u);
  EXPECT_EQ(decode_channel_message(encoded), Decoded(message));
}

// What the frame sender puts on the channel for one access unit: kind 1 exactly as long as it
// fits, else pieces that each fit and join up to the access unit.
TEST(ChannelCodec, VideoMessagesAreOneFrameWhileItFitsElsePiecesThatFit) {
  struct Case {
    std::size_t size;
    std::size_t pieces;  // 0: one kind 1 message
  };
  const Case cases[] = {
      {0, 0},
      {MAX_CHANNEL_MESSAGE - 10, 0},
      {MAX_CHANNEL_MESSAGE - 9, 2},
      {2 * FRAME_PIECE_PAYLOAD, 2},
      {2 * FRAME_PIECE_PAYLOAD + 1, 3},
      {715'000, 11},
      {MAX_FRAME_SIZE, MAX_FRAME_PIECES},
      {MAX_FRAME_SIZE + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
    const encode::EncodedFrame frame{data, 1234567, true};
    const std::vector<Bytes> messages = encode_video_messages(frame, 77);
    if (c.size > MAX_FRAME_SIZE) {
      EXPECT_TRUE(messages.empty());
      continue;
    }
    if (c.pieces == 0) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0], encode_frame_message(frame));
      continue;
    }
    ASSERT_EQ(messages.size(), c.pieces);
    Bytes joined;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_LE(messages[i].size(), MAX_CHANNEL_MESSAGE);
      const Decoded decoded = decode_channel_message(messages[i]);
      ASSERT_TRUE(decoded);
      const auto& p = std::get<DataChannelMessage::VideoFramePiece>(decoded->value);
      EXPECT_EQ(p.frame_id, 77u);
      EXPECT_EQ(p.index, i);
      EXPECT_EQ(p.count, c.pieces);
      EXPECT_TRUE(p.keyframe);
      EXPECT_EQ(p.timestamp, 1234567u);
      EXPECT_EQ(p.total_size, c.size);
      if (i + 1 < messages.size()) {
        EXPECT_EQ(p.data.size(), FRAME_PIECE_PAYLOAD);
      }
      joined.insert(joined.end(), p.data.begin(), p.data.end());
    }
    EXPECT_EQ(joined, data);
  }
}

TEST(ChannelCodec, DecoderReadsEveryKindByItsOwnRules) {
  struct Case {
    const char* what;
    Bytes message;
    Decoded expected;
  };
  const Case cases[] = {
      // Kind 1: at least 10 bytes; any non-zero keyframe byte is true; little-endian timestamp.
      {"frame of 10 bytes", bytes({1, 0, 9, 0, 0, 0, 0, 0, 0, 0}), frame_message({}, 9, false)},
      {"frame of 9 bytes", bytes({1, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"frame of 1 byte", bytes({1}), std::nullopt},
      {"keyframe byte 2", bytes({1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 7}), frame_message({7}, 0, true)},
      {"keyframe byte 255", bytes({1, 255, 0, 0, 0, 0, 0, 0, 0, 0}), frame_message({}, 0, true)},
      {"timestamp 1, not 2^56", bytes({1, 0, 1, 0, 0, 0, 0, 0, 0, 0}), frame_message({}, 1, false)},
      {"timestamp 2^56", bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       frame_message({}, std::uint64_t{1} << 56, false)},
      // Kind 2: one event, white space around it only.
      {"input with a trailing line feed", bytes({2}, "{\"MouseWheel\":{\"delta\":-1}}\n"),
       input_message(input::MouseWheel{-1})},
      {"input with white space around", bytes({2}, " \t\r\n{\"MouseWheel\":{\"delta\":1}} \t"),
       input_message(input::MouseWheel{1})},
      {"input in array form", bytes({2}, R"({"MouseDown":["Left",5,6]})"),
       input_message(input::MouseDown{input::MouseButton::Left, 5, 6})},
      {"input followed by x", bytes({2}, "{\"MouseWheel\":{\"delta\":1}}x"), std::nullopt},
      {"input kind byte alone", bytes({2}), std::nullopt},
      {"input of white space", bytes({2}, "  "), std::nullopt},
      {"input of unknown variant", bytes({2}, R"({"Scroll":{"delta":1}})"), std::nullopt},
      {"input missing a field", bytes({2}, R"({"MouseMove":{"x":1}})"), std::nullopt},
      {"input of wrong type", bytes({2}, R"({"MouseMove":{"x":"1","y":2}})"), std::nullopt},
      {"input cut short", bytes({2}, R"({"MouseMove":{"x":1,)"), std::nullopt},
      {"input not UTF-8", bytes({2, '{', '"', 0xFF, '"', ':', '1', '}'}), std::nullopt},
      // Kind 3: strict UTF-8.
      {"password empty", bytes({3}), auth_request("")},
      {"password C3 28", bytes({3, 0xC3, 0x28}), std::nullopt},
      {"password truncated sequence", bytes({3}, "ab\xD0"), std::nullopt},
      {"password surrogate", bytes({3, 0xED, 0xA0, 0x80}), std::nullopt},
      {"password four-byte character", bytes({3, 0xF0, 0x9F, 0x98, 0x80}),
       auth_request("\xF0\x9F\x98\x80")},
      // Kind 4: at least 2 bytes; the text decoded leniently, so never broken.
      {"result of 1 byte", bytes({4}), std::nullopt},
      {"result ok 0, no text", bytes({4, 0}), auth_result(false, "")},
      {"result ok 1 and C3 28", bytes({4, 1, 0xC3, 0x28}), auth_result(true, "\xEF\xBF\xBD(")},
      {"result ok byte 9", bytes({4, 9}, "x"), auth_result(true, "x")},
      {"result text of a lone FF", bytes({4, 0, 0xFF}), auth_result(false, "\xEF\xBF\xBD")},
      // Empty and unknown kinds.
      {"empty", {}, std::nullopt},
      {"kind 0", bytes({0}), std::nullopt},
      {"kind 0 with a body", bytes({0, 1, 2, 3}), std::nullopt},
      // Kind 5: a 22-byte header within the limits; the piece is no larger than the total.
      {"piece kind byte alone", bytes({5}), std::nullopt},
      {"piece header cut short",
       bytes({5, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0}), std::nullopt},
      {"piece with the header only", piece_header(1, 0, 2, 0, 3, 9),
       piece(1, 0, 2, false, 3, 9, {})},
      {"piece keyframe byte 9", with(piece_header(1, 1, 2, 9, 0, 1), {0x42}),
       piece(1, 1, 2, true, 0, 1, {0x42})},
      {"piece of a one-piece frame", with(piece_header(1, 0, 1, 0, 0, 1), {1}), std::nullopt},
      {"piece count 0", piece_header(1, 0, 0, 0, 0, 0), std::nullopt},
      {"piece index at count", piece_header(1, 2, 2, 0, 0, 9), std::nullopt},
      {"piece index past count", piece_header(1, 0xFFFF, 3, 0, 0, 9), std::nullopt},
      {"most pieces", piece_header(1, 0, MAX_FRAME_PIECES, 0, 0, 9),
       piece(1, 0, MAX_FRAME_PIECES, false, 0, 9, {})},
      {"piece count over the cap", piece_header(1, 0, MAX_FRAME_PIECES + 1, 0, 0, 9), std::nullopt},
      {"largest total", piece_header(1, 0, 2, 0, 0, MAX_FRAME_SIZE),
       piece(1, 0, 2, false, 0, MAX_FRAME_SIZE, {})},
      {"total over the cap", piece_header(1, 0, 2, 0, 0, MAX_FRAME_SIZE + 1), std::nullopt},
      {"total of 4 GiB - 1", piece_header(1, 0, 2, 0, 0, UINT32_MAX), std::nullopt},
      {"piece larger than the total", with(piece_header(1, 0, 2, 0, 0, 1), {1, 2}), std::nullopt},
      // Kind 6: the kind byte alone.
      {"key frame request", bytes({6}), KEY_FRAME_REQUEST},
      {"key frame request with a body", bytes({6, 0}), std::nullopt},
      {"kind 7", bytes({7}), std::nullopt},
      {"kind 255", bytes({255, 1, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_channel_message(c.message), c.expected);
  }
}

}  // namespace
}  // namespace remote_desktop_core::network
