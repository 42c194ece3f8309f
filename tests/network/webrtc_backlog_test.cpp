// What a peer can make this side hold: the messages waiting for a busy handler stay within the
// channel's receive budget, and a viewer whose path stalls costs the frame sender no more than
// its backlog limit, with a key frame once the path is back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/encode/key_frame_trigger.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"
#include "remote_desktop_core/network/webrtc_peer/peer_connection.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "remote_desktop_core/stream/pipeline.hpp"
#include "tests/network/webrtc_fixture.hpp"
#include "tests/network/webrtc_pair.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::network::webrtc_peer {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using namespace testing;
using Bytes = std::vector<std::uint8_t>;

// Polls `done` on the runtime until it holds or the deadline passes; for states that announce
// no change (the stack's buffered amount).
asio::awaitable<bool> until(std::function<bool()> done) {
  const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      co_return false;
    co_await runtime::sleep(10ms);
  }
  co_return true;
}

// A handler that holds the first message of every round until the test lets that round go,
// as the password gate holds the channel through its pauses, and records what it got.
struct HeldHandler {
  HeldHandler(std::size_t rounds, std::size_t messages_per_round)
      : releases(rounds), per_round(messages_per_round) {}
  std::vector<std::stop_source> releases;
  std::size_t per_round;
  std::atomic<std::size_t> taken{0};
  Recorder recorder;

  MessageHandler handler(const std::shared_ptr<HeldHandler>& self) {
    MessageHandler record = recorder.handler();
    return [self, record](Bytes bytes) -> asio::awaitable<void> {
      const std::size_t index = self->taken++;
      co_await record(std::move(bytes));
      const std::size_t held_round = index / self->per_round;
      if (index % self->per_round == 0 && held_round < self->releases.size()) {
        const std::chrono::milliseconds hold = 2 * EVENT_DEADLINE;
        std::stop_token released = self->releases[held_round].get_token();
        co_await runtime::sleep(hold, std::move(released));
      }
    };
  }
};

TEST(WebRtcBacklog, MessagesWaitingForABusyHandlerStayWithinTheReceiveBudget) {
  struct Case {
    const char* what;
    std::size_t budget;
    std::size_t rounds;
    std::size_t per_round;  // messages of SIZE bytes sent while the handler holds the first
    bool closes;
  };
  constexpr std::size_t SIZE = 16 * 1024;
  const Case cases[] = {
      // Three quarters of the budget twice: what was delivered no longer counts.
      {"within the budget, round after round", 256 * 1024, 2, 12, false},
      {"past the budget", 256 * 1024, 1, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeerRuntime peers;
    peers.run([&]() -> asio::awaitable<void> {
      Pair pair = co_await connect_pair();
      set_receive_budget(pair.answerer.data_channel, c.budget);
      auto held = std::make_shared<HeldHandler>(c.rounds, c.per_round);
      set_message_handler(pair.answerer.data_channel, held->handler(held));
      for (std::size_t round = 0; round < c.rounds; ++round) {
        for (std::size_t i = 0; i < c.per_round; ++i) {
          EXPECT_FALSE(send_binary(pair.offerer.data_channel,
                                   pattern(SIZE, static_cast<std::uint8_t>(round * 64 + i)))
                           .has_error());
        }
        if (c.closes)
          break;
        // Everything handed to the network before the handler goes on.
        std::function<bool()> sent_out = [&] {
          return buffered_amount(pair.offerer.data_channel) == 0;
        };
        const bool drained = co_await until(std::move(sent_out));
        EXPECT_TRUE(drained);
        held->releases[round].request_stop();
        const std::vector<Bytes> got = co_await held->recorder.take(c.per_round);
        EXPECT_EQ(got.size(), c.per_round);
      }
      if (c.closes) {
        co_await expect_closed_both_ways(pair);
        held->releases[0].request_stop();
        std::size_t delivered = 0;
        for (;;) {
          runtime::Recv<Bytes> next = co_await held->recorder.next();
          if (!next.ok()) {
            EXPECT_EQ(next.status(), runtime::WaitStatus::closed);
            break;
          }
          delivered += next.value().size();
        }
        // The message the handler held, and what fitted the budget behind it.
        EXPECT_LE(delivered, c.budget + SIZE);
        EXPECT_GE(delivered, SIZE);
      } else {
        EXPECT_EQ(pair.answerer.data_channel->state(), ChannelState::open);
        EXPECT_EQ(pair.offerer.data_channel->state(), ChannelState::open);
      }
      co_await close_pair(pair);
    }());
    EXPECT_EQ(peers.sink_.count("Входящая очередь канала превысила 262144 байт — канал закрыт"),
              c.closes ? 1u : 0u);
  }
}

// The viewer's path stalls (every packet lost, as when it stops reading and its window stays
// shut): the frame sender's pictures pile up in the stack only up to its limit, then it skips;
// once the path is back and the backlog drained it asks for a key frame and goes on with it.
TEST(WebRtcBacklog, StalledViewerCostsNoMoreThanTheBacklogLimitThenGetsAKeyFrame) {
  constexpr std::size_t PICTURE = 16 * 1024;
  PeerRuntime peers;
  peers.run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect_pair();
    Recorder at_viewer;
    set_message_handler(pair.answerer.data_channel, at_viewer.handler());

    stream::FrameSenderFlow flow;
    flow.backlog_limit = 256 * 1024;
    flow.backlog_resume = 64 * 1024;
    auto buffered_max = std::make_shared<std::atomic<std::size_t>>(0);
    flow.buffered = [channel = pair.offerer.data_channel, buffered_max] {
      const std::size_t now = buffered_amount(channel);
      std::size_t seen = buffered_max->load();
      while (now > seen && !buffered_max->compare_exchange_weak(seen, now)) {
      }
      return now;
    };
    encode::KeyFrameTrigger key_frames = flow.key_frames;
    std::shared_ptr<std::atomic<std::uint64_t>> skipped = flow.skipped_for_backlog;
    auto [frame_tx, frame_rx] = runtime::make_channel<encode::EncodedFrame>(2);
    stream::FrameSink sink_to_viewer =
        [channel = pair.offerer.data_channel](std::span<const std::uint8_t> message) {
          return send_binary(channel, message);
        };
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    runtime::Task sender = runtime::spawn(
        executor, stream::run_frame_sender(std::move(frame_rx), sink_to_viewer, flow), "sender");

    // The pipeline's part: a picture every 20 ms, a key frame when asked.
    auto pictures = [](runtime::Sender<encode::EncodedFrame> tx,
                       encode::KeyFrameTrigger asked) -> asio::awaitable<void> {
      for (std::uint64_t n = 1;; ++n) {
        encode::EncodedFrame frame{pattern(PICTURE, static_cast<std::uint8_t>(n)), n, asked.take()};
        const bool taken = co_await tx.send(std::move(frame));
        if (!taken)
          co_return;
        co_await runtime::sleep(20ms);
      }
    };
    runtime::Task pipeline =
        runtime::spawn(executor, pictures(std::move(frame_tx), key_frames), "pictures");

    runtime::Recv<Bytes> first = co_await at_viewer.next();
    EXPECT_TRUE(first.ok()) << "nothing streamed before the stall";
    {
      PathCut stalled(*pair.answerer.peer_connection);
      std::function<bool()> skipping = [&] { return skipped->load() >= 20; };
      const bool skipped_enough = co_await until(std::move(skipping));
      EXPECT_TRUE(skipped_enough);
    }
    std::function<bool()> caught_up = [&] {
      const std::vector<std::string> lines =
          peers.sink_.messages("remote_desktop_core::connection");
      return !lines.empty() && lines.back().starts_with("Peer caught up after ");
    };
    const bool went_on = co_await until(std::move(caught_up));
    EXPECT_TRUE(went_on);
    // Skipping began once and ended once.
    const std::vector<std::string> lines = peers.sink_.messages("remote_desktop_core::connection");
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() >= 2) {
      EXPECT_TRUE(lines[0].starts_with("Peer is not keeping up: ")) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(" bytes not sent yet, skipping pictures")) << lines[0];
      EXPECT_TRUE(lines[1].ends_with(" skipped pictures, going on with a key frame")) << lines[1];
    }
    // One picture at most went in above the limit.
    EXPECT_LE(buffered_max->load(), flow.backlog_limit + PICTURE + 64);

    // After the gap the viewer's next picture is a key frame, and pictures flow again.
    bool key_frame_after_gap = false;
    while (!key_frame_after_gap) {
      runtime::Recv<Bytes> next = co_await at_viewer.next();
      if (!next.ok())
        break;
      std::optional<DataChannelMessage> decoded = decode_channel_message(next.value());
      const auto* frame =
          decoded ? std::get_if<DataChannelMessage::VideoFrame>(&decoded->value) : nullptr;
      key_frame_after_gap = frame != nullptr && frame->frame.keyframe && frame->frame.timestamp > 1;
    }
    EXPECT_TRUE(key_frame_after_gap);
    pipeline.abort();
    sender.abort();
    co_await sender.join();
    co_await close_pair(pair);
  }());
}

}  // namespace
}  // namespace remote_desktop_core::network::webrtc_peer
