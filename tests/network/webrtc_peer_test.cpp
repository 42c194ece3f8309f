#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"
#include "remote_desktop_core/network/webrtc_peer/peer_connection.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/network/webrtc_pair.hpp"

namespace remote_desktop_core::network::webrtc_peer {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kTarget = "remote_desktop_core::network::webrtc_peer";

class WebRtcPeerTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime_.block_on(std::move(body));
  }

  log::CaptureSink sink_;
  runtime::Runtime runtime_{2, 2};
};

std::string failure_text(const error::Result<void>& result) {
  return result.has_error() ? result.error().text() : "success";
}

// Everything one side received, until `count` messages or a time-out.
asio::awaitable<std::vector<Bytes>> receive(Recorder& recorder, std::size_t count) {
  std::vector<Bytes> got;
  while (got.size() < count) {
    runtime::Recv<Bytes> next = co_await recorder.next();
    if (!next.ok()) {
      break;
    }
    got.push_back(next.take());
  }
  co_return got;
}

TEST_F(WebRtcPeerTest, PeersConnectAndExchangeMessagesInOrderBothWays) {
  const std::vector<Bytes> messages = {pattern(1, 1), pattern(1000, 2), pattern(65535, 3),
                                       pattern(1, 4)};
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect_pair();
    // Non-trickle: each side's one SDP carries its loopback candidates.
    EXPECT_NE(pair.offer_sdp.find("a=candidate:"), std::string::npos);
    EXPECT_NE(pair.offer_sdp.find(" 127.0.0.1 "), std::string::npos);
    EXPECT_NE(pair.answer_sdp.find("a=candidate:"), std::string::npos);
    EXPECT_EQ(pair.offerer.data_channel->label(), "remote-desktop");
    EXPECT_EQ(pair.answerer.data_channel->label(), "remote-desktop");

    Recorder at_answerer;
    Recorder at_offerer;
    set_message_handler(pair.answerer.data_channel, at_answerer.handler());
    set_message_handler(pair.offerer.data_channel, at_offerer.handler());
    for (const Bytes& message : messages) {
      EXPECT_FALSE(send_binary(pair.offerer.data_channel, message).has_error());
      EXPECT_FALSE(send_binary(pair.answerer.data_channel, message).has_error());
    }
    EXPECT_EQ(co_await receive(at_answerer, messages.size()), messages);
    EXPECT_EQ(co_await receive(at_offerer, messages.size()), messages);
    co_await close_pair(pair);
  }());
  EXPECT_EQ(sink_.count("WebRTC data channel created: remote-desktop"), 1u);
  EXPECT_EQ(sink_.count("Remote answer установлен"), 1u);
  EXPECT_EQ(sink_.count("Received data channel: remote-desktop"), 1u);
  for (const log::CapturedLine& line : sink_.lines()) {
    if (line.target.starts_with("remote_desktop_core::network")) {
      EXPECT_EQ(line.target, kTarget);
    }
  }
}

struct SizeCase {
  const char* name;
  std::size_t size;
  bool refused;  // by the sending side
  bool closes;   // the channel at the receiving side
};

class WebRtcSizeTest : public WebRtcPeerTest, public ::testing::WithParamInterface<SizeCase> {};

// A message too long to send is refused and changes nothing; one the receiver cannot take
// ends the channel there, and nothing after it is delivered.
TEST_P(WebRtcSizeTest, MessageSizeLimits) {
  const SizeCase& c = GetParam();
  const Bytes before = pattern(10, 1);
  const Bytes message = pattern(c.size, 3);
  const Bytes after = pattern(20, 2);
  std::vector<Bytes> delivered = {before};
  if (!c.refused && !c.closes) {
    delivered.push_back(message);
  }
  if (!c.closes) {
    delivered.push_back(after);
  }
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect_pair();
    Recorder at_answerer;
    Recorder at_offerer;
    set_message_handler(pair.answerer.data_channel, at_answerer.handler());
    set_message_handler(pair.offerer.data_channel, at_offerer.handler());
    EXPECT_FALSE(send_binary(pair.offerer.data_channel, before).has_error());
    EXPECT_EQ(failure_text(send_binary(pair.offerer.data_channel, message)),
              c.refused ? fmt::format("Network error: message of {} bytes is longer than the "
                                      "65536 bytes a message may have",
                                      c.size)
                        : "success");
    if (c.closes) {
      // The sender learns of the close from the peer; wait for it before sending on.
      EXPECT_TRUE(co_await wait_state(*pair.offerer.data_channel, ChannelState::closed));
    }
    EXPECT_EQ(failure_text(send_binary(pair.offerer.data_channel, after)),
              c.closes ? "Network error: channel is not open" : "success");

    EXPECT_EQ(co_await receive(at_answerer, delivered.size()), delivered);
    // Closed: both sides' deliveries have ended and released their handlers.
    EXPECT_EQ((co_await at_answerer.next(c.closes ? 5s : 100ms)).status(),
              c.closes ? runtime::WaitStatus::closed : runtime::WaitStatus::stopped);
    EXPECT_EQ((co_await at_offerer.next(c.closes ? 5s : 100ms)).status(),
              c.closes ? runtime::WaitStatus::closed : runtime::WaitStatus::stopped);
    co_await close_pair(pair);
  }());
}

INSTANTIATE_TEST_SUITE_P(Sizes, WebRtcSizeTest,
                         ::testing::Values(SizeCase{"Largest", 65535, false, false},
                                           SizeCase{"OneMore", 65536, false, true},
                                           SizeCase{"TooLongToSend", 65537, true, false},
                                           SizeCase{"FarTooLong", 300000, true, false}),
                         [](const ::testing::TestParamInfo<SizeCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(WebRtcPeerTest, SendBeforeTheChannelOpensFailsAtOnce) {
  run([&]() -> asio::awaitable<void> {
    WebRtcPeer peer = value_or_throw(co_await create_offerer_peer({}, loopback()), "offerer");
    EXPECT_EQ(failure_text(send_frame(peer, pattern(100, 1))),
              "Network error: Failed to send frame: channel is not open");
    EXPECT_EQ(failure_text(send_auth_request(peer, "secret")),
              "Network error: Не удалось отправить пароль: channel is not open");
  }());
}

// The password goes as one kind-3 message: the kind byte, then the text's UTF-8 bytes.
TEST_F(WebRtcPeerTest, AuthRequestAndFrameArriveAsSent) {
  const std::string password = "пароль 1";
  Bytes expected{3};
  expected.insert(expected.end(), password.begin(), password.end());
  const std::vector<Bytes> requests = {expected, Bytes{3}};
  const std::vector<Bytes> frames = {pattern(65535, 9)};
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect_pair();
    Recorder at_offerer;
    Recorder at_answerer;
    set_message_handler(pair.offerer.data_channel, at_offerer.handler());
    set_message_handler(pair.answerer.data_channel, at_answerer.handler());
    EXPECT_FALSE(send_auth_request(pair.answerer, password).has_error());
    EXPECT_FALSE(send_auth_request(pair.answerer, std::string_view{}).has_error());
    EXPECT_EQ(co_await receive(at_offerer, 2), requests);
    EXPECT_FALSE(send_frame(pair.offerer, frames[0]).has_error());
    EXPECT_EQ(co_await receive(at_answerer, 1), frames);
    co_await close_pair(pair);
  }());
}

}  // namespace
}  // namespace remote_desktop_core::network::webrtc_peer
