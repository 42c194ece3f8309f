// What the channel hands its handler of messages that only a peer of another make sends: flagged
// as text, or longer than any message may be.

#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/network/sent_message_rewrite.hpp"
#include "tests/network/webrtc_fixture.hpp"
#include "tests/network/webrtc_pair.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::network::webrtc_peer {
namespace {

using namespace testing;
using remote_desktop_tests::EVENT_DEADLINE;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view TARGET = "remote_desktop_core::network::webrtc_peer";

using DataChannelTest = WebRtcTest;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The peer protocol ignores the text flag: a message flagged as text is read from all its bytes,
// a NUL among them included, in its place among the binary ones. webrtcbin alone would hand over
// only what comes before the first NUL, so that a pointer move followed by a NUL and garbage
// would pass for the pointer move.
TEST_F(DataChannelTest, MessageFlaggedAsTextArrivesWithAllItsBytes) {
  std::string move_and_garbage = "\x02{\"MouseMove\":{\"x\":77,\"y\":77}}";
  move_and_garbage.push_back('\0');
  move_and_garbage.resize(1000, '}');
  const struct {
    const char* name;
    Bytes message;
  } cases[] = {
      {"a pointer move, a NUL, then garbage", bytes_of(move_and_garbage)},
      {"a password with a NUL in it", {3, 'a', 0, 'b'}},
      {"a NUL after the kind", {2, 0}},
      {"no NUL", bytes_of("\x02{\"MouseMove\":{\"x\":5,\"y\":6}}")},
  };
  Pair pair = run(connect_pair());
  Recorder at_answerer;
  set_message_handler(pair.answerer.data_channel, at_answerer.handler());
  SentMessageRewrite rewrite(pair.offerer.peer_connection->webrtcbin());
  ASSERT_TRUE(rewrite.found_encoder());
  const Bytes binary = pattern(100, 3);
  for (const auto& c : cases) {
    rewrite.flag_next_as(SentMessageRewrite::TEXT);
    EXPECT_FALSE(send_binary(pair.offerer.data_channel, c.message).has_error()) << c.name;
    rewrite.flag_next_as(SentMessageRewrite::BINARY);
    EXPECT_FALSE(send_binary(pair.offerer.data_channel, binary).has_error()) << c.name;
  }
  const std::vector<Bytes> received = run(at_answerer.take(2 * std::size(cases)));
  ASSERT_EQ(received.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(received[2 * i], cases[i].message) << cases[i].name;
    EXPECT_EQ(received[2 * i + 1], binary) << "after " << cases[i].name;
  }
  EXPECT_EQ(pair.answerer.data_channel->state(), ChannelState::open);
  run(close_pair(pair));
}

// A message longer than any may be closes the channel. The stack hands a long message over in
// parts, the first of a size of its own choosing (66,000 bytes of a 200,000-byte one), so that
// the log and the end say what is known: more than 65,535 bytes.
TEST_F(DataChannelTest, TooLongAMessageClosesTheChannelSayingWhatIsKnown) {
  for (const std::size_t size : {std::size_t{65536}, std::size_t{200000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    sink_.clear();
    Pair pair = run(connect_pair());
    Recorder at_answerer;
    set_message_handler(pair.answerer.data_channel, at_answerer.handler());
    PeerWatch watch(runtime_.executor(), pair.answerer, LivenessRule{2 * EVENT_DEADLINE, false});
    SentMessageRewrite rewrite(pair.offerer.peer_connection->webrtcbin());
    ASSERT_TRUE(rewrite.found_encoder());
    rewrite.replace_next(pattern(size, 5));
    EXPECT_FALSE(send_binary(pair.offerer.data_channel, pattern(10, 1)).has_error());
    const std::optional<PeerGone> gone = run(watch.gone(EVENT_DEADLINE));
    ASSERT_TRUE(gone.has_value()) << "the channel stays open";
    EXPECT_EQ(gone->kind, PeerGone::Kind::failed);
    EXPECT_EQ(gone->detail, "the peer sent a message of more than 65535 bytes");
    EXPECT_EQ(sink_.count("Received a message of more than 65535 bytes: closing the channel"), 1u)
        << ::testing::PrintToString(sink_.messages(TARGET));
    EXPECT_EQ(run(at_answerer.next()).status(), runtime::WaitStatus::closed)
        << "a part of it was delivered";
    run(close_pair(pair));
  }
}

}  // namespace
}  // namespace remote_desktop_core::network::webrtc_peer
