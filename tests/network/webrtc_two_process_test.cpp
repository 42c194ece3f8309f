// The wrapper across two processes: this test offers, webrtc_test_peer answers and echoes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"
#include "remote_desktop_core/network/webrtc_peer/peer_connection.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/e2e/eventually.hpp"
#include "tests/network/peer_process.hpp"
#include "tests/network/webrtc_fixture.hpp"
#include "tests/network/webrtc_pair.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::network::webrtc_peer {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using namespace testing;
using remote_desktop_core::testing::PeerProcess;
using Bytes = std::vector<std::uint8_t>;

class WebRtcTwoProcessTest : public WebRtcTest {
 protected:
  // Offers to the child and applies its answer; the channel opens in the background.
  WebRtcPeer offer_to(PeerProcess& child) {
    WebRtcPeer offerer = value_or_throw(run(create_offerer_peer({}, loopback())), "offerer");
    child.send(value_or_throw(run(create_offer(offerer)), "offer"));
    check(run(set_remote_answer(offerer, child.next())), "answer");
    return offerer;
  }

  // Offers to the child and waits until the channel is open on both sides; what arrives here goes
  // to `at_offerer`.
  WebRtcPeer connected_to(PeerProcess& child, Recorder& at_offerer) {
    WebRtcPeer offerer = offer_to(child);
    EXPECT_EQ(child.next(), "channel: remote-desktop");
    EXPECT_TRUE(run(wait_state(*offerer.data_channel, ChannelState::open)));
    set_message_handler(offerer.data_channel, at_offerer.handler());
    return offerer;
  }
};

TEST_F(WebRtcTwoProcessTest, PeersInTwoProcessesExchangeMessagesWithinTheLimits) {
  const std::vector<Bytes> echoed = {pattern(1, 1), pattern(1000, 2), pattern(65535, 3),
                                     pattern(1, 4)};
  const std::vector<Bytes> after_refusal = {pattern(2, 5)};
  const std::vector<Bytes> on_session_channel = {pattern(3, 6)};
  PeerProcess child(WEBRTC_TEST_PEER_PATH, {});
  Recorder echoes;
  WebRtcPeer offerer = connected_to(child, echoes);

  for (const Bytes& message : echoed) {
    EXPECT_FALSE(send_binary(offerer.data_channel, message).has_error());
  }
  EXPECT_EQ(run(echoes.take(echoed.size())), echoed);

  // One byte more than the peer advertises is refused here; the channel goes on.
  EXPECT_TRUE(send_binary(offerer.data_channel, pattern(65536, 7)).has_error());
  EXPECT_FALSE(send_binary(offerer.data_channel, after_refusal[0]).has_error());
  EXPECT_EQ(run(echoes.take(1)), after_refusal);

  // The peer keeps its first channel: what comes on a second one is not echoed.
  std::shared_ptr<DataChannel> second =
      value_or_throw(offerer.peer_connection->create_data_channel("second"), "second");
  EXPECT_TRUE(run(wait_state(*second, ChannelState::open)));
  EXPECT_FALSE(send_binary(second, pattern(4, 8)).has_error());
  EXPECT_FALSE(send_binary(offerer.data_channel, on_session_channel[0]).has_error());
  EXPECT_EQ(run(echoes.take(1)), on_session_channel);
  // The peer learns of the second channel apart from the first one's messages: maybe after that
  // echo.
  EXPECT_TRUE(e2e::eventually(
      [&] { return child.out().find("Received data channel: second") != std::string::npos; },
      EVENT_DEADLINE))
      << child.out();

  // Closing here closes the peer's channel.
  run(close(offerer.peer_connection));
  EXPECT_EQ(child.next(), "closed");
  EXPECT_EQ(run(echoes.next()).status(), runtime::WaitStatus::closed);
  EXPECT_EQ(child.finish(), 0);
  const std::string out = child.out();
  EXPECT_NE(out.find("Received data channel: remote-desktop"), std::string::npos) << out;
  // GStreamer's own log stays off when nobody asked for it.
  EXPECT_EQ(child.err(), "");
}

// A peer process that closes its connection before it exits: our channel closes with it.
TEST_F(WebRtcTwoProcessTest, PeerThatClosesItsConnectionClosesOurChannel) {
  PeerProcess child(WEBRTC_TEST_PEER_PATH, {});
  Recorder at_offerer;
  WebRtcPeer offerer = connected_to(child, at_offerer);
  EXPECT_EQ(child.finish(), 0);
  EXPECT_TRUE(run(wait_state(*offerer.data_channel, ChannelState::closed, EVENT_DEADLINE)));
  EXPECT_EQ(run(at_offerer.next(EVENT_DEADLINE)).status(), runtime::WaitStatus::closed);
  run(close(offerer.peer_connection));
}

// A peer process that is killed closes nothing: this side, which streams to it, declares it lost
// once it has heard nothing for the silence limit.
TEST_F(WebRtcTwoProcessTest, KilledPeerIsLostAfterTheSilenceLimit) {
  constexpr auto SILENCE = 1000ms;
  PeerProcess child(WEBRTC_TEST_PEER_PATH, {});
  Recorder echoes;
  WebRtcPeer offerer = connected_to(child, echoes);
  runtime::Task streaming = runtime::spawn(
      runtime_.executor(), keep_sending(offerer.data_channel, pattern(100, 1)), "stream");
  PeerWatch watch(runtime_.executor(), offerer, LivenessRule{SILENCE, false});
  EXPECT_TRUE(run(echoes.next()).ok()) << "the peer does not answer";
  child.kill_now();
  const auto killed = std::chrono::steady_clock::now();
  const std::optional<PeerGone> gone = run(watch.gone(EVENT_DEADLINE));
  ASSERT_TRUE(gone.has_value()) << "the killed peer was not noticed";
  EXPECT_EQ(gone->kind, PeerGone::Kind::lost) << gone->detail;
  EXPECT_GE(std::chrono::steady_clock::now() - killed, SILENCE - 200ms);
  streaming.abort();
  run(close(offerer.peer_connection));
}

TEST_F(WebRtcTwoProcessTest, PeerThatGetsNoChannelTimesOut) {
  PeerProcess child(WEBRTC_TEST_PEER_PATH, {"--channel-timeout-ms", "300"});
  WebRtcPeer offerer = value_or_throw(run(create_offerer_peer({}, loopback())), "offerer");
  child.send(value_or_throw(run(create_offer(offerer)), "offer"));
  child.next();  // the answer, never applied
  EXPECT_EQ(child.next(), "error: Network error: Timeout waiting for data channel");
  EXPECT_EQ(child.finish(), 1);
  EXPECT_EQ(child.err(), "");
  run(close(offerer.peer_connection));
}

}  // namespace
}  // namespace remote_desktop_core::network::webrtc_peer
