// The far side of the two-process tests: an answering peer in a process of its own. It reads
// the offer from the control socket (file descriptor 3), writes its answer, waits for the
// channel and echoes every message back until the channel closes. Each control message is a
// 4-byte little-endian length and that many bytes; reports are "channel: <label>", "closed" and
// "error: <text>". It ends when the control socket closes.
//   webrtc_test_peer [--channel-timeout-ms N]

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "tests/network/control_socket.hpp"

namespace {

namespace asio = boost::asio;
using namespace remote_desktop_core;
using namespace remote_desktop_core::network::webrtc_peer;

constexpr int CONTROL = 3;

network::webrtc_peer::MessageHandler echo(std::shared_ptr<DataChannel> channel) {
  return [channel](std::vector<std::uint8_t> bytes) -> asio::awaitable<void> {
    (void)send_binary(channel, bytes);
    co_return;
  };
}

asio::awaitable<void> report_close(runtime::Task delivery) {
  co_await delivery.join();
  testing::write_message(CONTROL, "closed");
}

int run(std::chrono::milliseconds channel_timeout) {
  runtime::Runtime runtime(2, 2);
  const std::optional<std::string> offer = testing::read_message(CONTROL);
  if (!offer) {
    return 1;
  }
  error::Result<AnsweringPeer> answering =
      runtime.block_on(create_answerer_peer({}, *offer, PeerOptions{{"127.0.0.1"}}));
  if (answering.has_error()) {
    testing::write_message(CONTROL, "error: " + answering.error().text());
    return 1;
  }
  std::shared_ptr<PeerConnection> connection = answering->peer_connection;
  testing::write_message(CONTROL, answering->answer_sdp);
  error::Result<WebRtcPeer> peer = runtime.block_on(
      wait_data_channel(connection, std::move(answering->data_channel_rx), channel_timeout));
  if (peer.has_error()) {
    testing::write_message(CONTROL, "error: " + peer.error().text());
    runtime.block_on(close(connection));
    return 1;
  }
  testing::write_message(CONTROL, "channel: " + peer->data_channel->label());
  runtime::Task delivery = set_message_handler(peer->data_channel, echo(peer->data_channel));
  runtime.spawn(report_close(std::move(delivery)), "close report");
  peer = {};
  // The test ends us by closing its end.
  while (testing::read_message(CONTROL)) {
  }
  runtime.block_on(close(connection));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds channel_timeout = DATA_CHANNEL_TIMEOUT;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--channel-timeout-ms") == 0) {
      channel_timeout = std::chrono::milliseconds(std::atoi(argv[i + 1]));
    }
  }
  return run(channel_timeout);
}
