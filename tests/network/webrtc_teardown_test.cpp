// Peer pairs made, connected and ended one after another: nothing may crash, hang or be left
// running. Half of them are closed, half only released (the background teardown).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/network/webrtc_pair.hpp"

namespace remote_desktop_core::network::webrtc_peer {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

// One message each way: the pair really was connected.
asio::awaitable<bool> one_message_each_way(const Pair& pair, const Bytes& message) {
  Recorder at_answerer;
  Recorder at_offerer;
  set_message_handler(pair.answerer.data_channel, at_answerer.handler());
  set_message_handler(pair.offerer.data_channel, at_offerer.handler());
  const bool sent = !send_binary(pair.offerer.data_channel, message).has_error() &&
                    !send_binary(pair.answerer.data_channel, message).has_error();
  runtime::Recv<Bytes> there = co_await at_answerer.next();
  runtime::Recv<Bytes> back = co_await at_offerer.next();
  co_return sent&& there.ok() && there.value() == message&& back.ok() && back.value() == message;
}

TEST(WebRtcTeardownTest, FiftyPairsComeAndGo) {
  constexpr int PAIRS = 50;
  const Bytes message = pattern(1000, 7);
  long before = 0;
  int connected = 0;
  {
    runtime::Runtime runtime(2, 2);
    for (int i = 0; i < PAIRS; ++i) {
      if (i == 1) {
        before = resident_kib();  // after the first pair: GStreamer's one-off set-up is done
      }
      Pair pair = runtime.block_on(connect_pair());
      connected += runtime.block_on(one_message_each_way(pair, message)) ? 1 : 0;
      if (i % 2 == 0) {
        runtime.block_on(close_pair(pair));
      }
    }
  }  // the runtime waits for the background teardowns
  const long after = resident_kib();
  EXPECT_EQ(connected, PAIRS);
  RecordProperty("rss_kib_after_first_pair", std::to_string(before));
  RecordProperty("rss_kib_after_all_pairs", std::to_string(after));
  std::printf("RSS after the first pair %ld KiB, after %d pairs %ld KiB\n", before, PAIRS, after);
}

}  // namespace
}  // namespace remote_desktop_core::network::webrtc_peer
