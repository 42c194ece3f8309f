// The data channel between two processes on loopback: throughput of 60,000-byte messages, the
// round trip of a small message with and without that load ahead of it, and the resident memory
// of fifty peer pairs made and ended one after another. The far side is this program started
// again with --peer; it counts bulk messages and echoes the small ones.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/network/control_socket.hpp"
#include "tests/network/peer_process.hpp"
#include "tests/network/webrtc_pair.hpp"

namespace {

namespace asio = boost::asio;
namespace rd = remote_desktop_core;
namespace wp = rd::network::webrtc_peer;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr int CONTROL = 3;
constexpr std::size_t BULK_SIZE = 60000;
constexpr int BULK_PER_BATCH = 100;
constexpr int BULK_AHEAD_OF_PING = 10;
// First bytes of the bench's messages.
constexpr std::uint8_t BULK = 'B', PING = 'P', END_OF_BATCH = 'E', BATCH_ACK = 'A';

Bytes message(std::uint8_t kind, std::size_t size) {
  Bytes bytes(size, 0x5a);
  bytes[0] = kind;
  return bytes;
}

// The far side: answers, then echoes pings and acknowledges each batch with its byte count.
int run_peer() {
  rd::runtime::Runtime runtime(2, 2);
  const std::optional<std::string> offer = rd::testing::read_message(CONTROL);
  if (!offer) {
    return 1;
  }
  auto answering = runtime.block_on(wp::create_answerer_peer({}, *offer, wp::testing::loopback()));
  if (answering.has_error()) {
    return 1;
  }
  std::shared_ptr<wp::PeerConnection> connection = answering->peer_connection;
  rd::testing::write_message(CONTROL, answering->answer_sdp);
  auto peer =
      runtime.block_on(wp::wait_data_channel(connection, std::move(answering->data_channel_rx)));
  if (peer.has_error()) {
    return 1;
  }
  std::shared_ptr<wp::DataChannel> channel = peer->data_channel;
  auto counted = std::make_shared<std::uint64_t>(0);  // touched by the one delivery task only
  wp::set_message_handler(channel, [channel, counted](Bytes bytes) -> asio::awaitable<void> {
    if (bytes[0] == BULK) {
      *counted += bytes.size();
    } else if (bytes[0] == PING) {
      (void)wp::send_binary(channel, bytes);
    } else if (bytes[0] == END_OF_BATCH) {
      Bytes ack = message(BATCH_ACK, 9);
      std::memcpy(ack.data() + 1, counted.get(), 8);
      *counted = 0;
      (void)wp::send_binary(channel, ack);
    }
    co_return;
  });
  channel = nullptr;
  peer = {};
  while (rd::testing::read_message(CONTROL)) {
  }
  runtime.block_on(wp::close(connection));
  return 0;
}

// This side of one session with the far side, shared by the benchmarks.
struct Session {
  Session() : peer_process(program_path(), {"--peer"}) {
    offerer = wp::testing::value_or_throw(
        runtime.block_on(wp::create_offerer_peer({}, wp::testing::loopback())), "offerer");
    peer_process.send(
        wp::testing::value_or_throw(runtime.block_on(wp::create_offer(offerer)), "offer"));
    wp::testing::check(runtime.block_on(wp::set_remote_answer(offerer, peer_process.next())),
                       "answer");
    wp::testing::require(
        runtime.block_on(wp::testing::wait_state(*offerer.data_channel, wp::ChannelState::open)),
        "channel did not open");
    wp::set_message_handler(offerer.data_channel, replies.handler());
  }
  ~Session() { runtime.block_on(wp::close(offerer.peer_connection)); }

  static std::string program_path() {
    std::vector<char> path(4096);
    const ssize_t size = readlink("/proc/self/exe", path.data(), path.size() - 1);
    return std::string(path.data(), size > 0 ? static_cast<std::size_t>(size) : 0);
  }

  void send(const Bytes& bytes) {
    wp::testing::check(wp::send_binary(offerer.data_channel, bytes), "send");
  }
  Bytes reply() {
    rd::runtime::Recv<Bytes> got = runtime.block_on(replies.next(10s));
    wp::testing::require(got.ok(), "no reply");
    return got.take();
  }

  rd::runtime::Runtime runtime{2, 2};
  rd::testing::PeerProcess peer_process;
  wp::WebRtcPeer offerer;
  wp::testing::Recorder replies;
};

Session& session() {
  static Session instance;
  return instance;
}

void BM_Throughput60000ByteMessages(benchmark::State& state) {
  Session& s = session();
  const Bytes bulk = message(BULK, BULK_SIZE);
  const Bytes end = message(END_OF_BATCH, 1);
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    for (int i = 0; i < BULK_PER_BATCH; ++i) {
      s.send(bulk);
    }
    s.send(end);
    const Bytes ack = s.reply();
    std::uint64_t counted = 0;
    std::memcpy(&counted, ack.data() + 1, 8);
    delivered += counted;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered));
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(delivered / BULK_SIZE), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Throughput60000ByteMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 16-byte ping behind `range(0)` bulk messages: the ordered channel delivers it after them.
void BM_PingRoundTrip(benchmark::State& state) {
  Session& s = session();
  const Bytes bulk = message(BULK, BULK_SIZE);
  const Bytes ping = message(PING, 16);
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) {
      s.send(bulk);
    }
    const auto sent = std::chrono::steady_clock::now();
    s.send(ping);
    while (s.reply()[0] != PING) {
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
  }
  // The bulk of the last iterations is still counted at the far side; settle it.
  s.send(message(END_OF_BATCH, 1));
  s.reply();
}
BENCHMARK(BM_PingRoundTrip)
    ->Arg(0)
    ->Arg(BULK_AHEAD_OF_PING)
    ->ArgName("bulk_ahead")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

// Fifty in-process pairs, each connected, used once and closed; resident memory after the
// first (GStreamer's one-off set-up done) and after the last.
void BM_FiftyPairsResidentMemory(benchmark::State& state) {
  long first = 0;
  long last = 0;
  for (auto _ : state) {
    rd::runtime::Runtime runtime(2, 2);
    for (int i = 0; i < 50; ++i) {
      wp::testing::Pair pair = runtime.block_on(wp::testing::connect_pair());
      wp::testing::check(wp::send_binary(pair.offerer.data_channel, message(PING, 16)), "send");
      runtime.block_on(wp::testing::close_pair(pair));
      if (i == 0) {
        first = wp::testing::resident_kib();
      }
    }
    last = wp::testing::resident_kib();
  }
  state.counters["rss_first_kib"] = static_cast<double>(first);
  state.counters["rss_last_kib"] = static_cast<double>(last);
}
BENCHMARK(BM_FiftyPairsResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) {
    return run_peer();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
