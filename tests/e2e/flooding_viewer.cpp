// A hostile viewer for the peer-bounds benchmark: asks the sharer for a session, answers its
// offer, sends a wrong password and, while the sharer's gate pauses before its refusal, floods
// the channel with junk at a steady rate until the sharer closes it or stops taking it; then asks
// again, until the time is up. Prints "sessions=N sent_bytes=M" at the end. Log lines go to
// standard output.
//
//   flooding_viewer --signaling URL --id ID --sharer ID --seconds S --mib-per-second R
//                   [--local-address ADDRESS]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/connection/go_online.hpp"
#include "remote_desktop_core/connection/session_steps.hpp"
#include "remote_desktop_core/json/value.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/e2e/online_flags.hpp"

namespace remote_desktop_core {
namespace {

namespace asio = boost::asio;
namespace signaling = network::signaling;
namespace webrtc_peer = network::webrtc_peer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  e2e::OnlineFlags online{.ice_config_timeout = std::chrono::milliseconds(0)};
  std::string sharer;
  double seconds = 60;
  double mib_per_second = 7;
};

struct Totals {
  std::uint64_t sessions = 0;
  std::uint64_t sent_bytes = 0;
};

asio::awaitable<std::optional<std::string>> offer_sdp(signaling::SignalingClient& client,
                                                      const std::string& sharer) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline limit(executor, 30s);
  std::string offer_type("offer");
  std::stop_token until = limit.token();
  signaling::StoppableResult offer = co_await signaling::wait_for_message_from(
      client, std::move(offer_type), sharer, std::move(until));
  if (!offer || offer->has_error())
    co_return std::nullopt;
  const json::Object* payload = (*offer)->payload ? (*offer)->payload->if_object() : nullptr;
  const json::Value* sdp = payload ? payload->find_last("sdp") : nullptr;
  if (sdp == nullptr || sdp->if_string() == nullptr)
    co_return std::nullopt;
  co_return *sdp->if_string();
}

// One session: false when it could not be set up.
asio::awaitable<bool> flood_once(const Options& options, signaling::SignalingClient& client,
                                 Clock::time_point end, Totals& totals) {
  json::Value empty(json::Object{});
  std::string request_type("connect-request");
  auto asked = co_await signaling::send_message(client, std::move(request_type), options.sharer,
                                                std::move(empty));
  if (asked.has_error())
    co_return false;
  std::optional<std::string> offer = co_await offer_sdp(client, options.sharer);
  if (!offer)
    co_return false;
  webrtc_peer::PeerOptions peer_options;
  peer_options.local_addresses = options.online.local_addresses;
  const std::vector<network::IceServer> no_ice_servers;
  auto answering = co_await webrtc_peer::create_answerer_peer(no_ice_servers, *offer, peer_options);
  if (answering.has_error())
    co_return false;
  std::string answer_type("answer");
  auto answered = co_await connection::send_sdp(client, std::move(answer_type), options.sharer,
                                                std::move(answering->answer_sdp));
  if (answered.has_error())
    co_return false;
  auto peer = co_await webrtc_peer::wait_data_channel(std::move(answering->peer_connection),
                                                      std::move(answering->data_channel_rx));
  if (peer.has_error())
    co_return false;
  ++totals.sessions;
  (void)webrtc_peer::send_auth_request(*peer, "not the password");
  // Junk that is no message of the protocol, in messages of 16 KiB, every 10 ms.
  const std::vector<std::uint8_t> junk(16 * 1024, 0xee);
  const auto per_tick = static_cast<std::uint64_t>(options.mib_per_second * 1024 * 1024 / 100);
  // A sharer that closed the channel or stopped reading: this session is over, ask again.
  bool open = true;
  while (open && Clock::now() < end &&
         webrtc_peer::buffered_amount(peer->data_channel) < 8 * 1024 * 1024) {
    for (std::uint64_t sent = 0; sent < per_tick; sent += junk.size()) {
      if (webrtc_peer::send_binary(peer->data_channel, junk).has_error()) {
        open = false;
        break;
      }
      totals.sent_bytes += junk.size();
    }
    co_await runtime::sleep(10ms);
  }
  co_await webrtc_peer::close(peer->peer_connection);
  co_return true;
}

asio::awaitable<int> run(Options options) {
  auto manager = options.online.manager();
  manager.config.ice_servers.clear();
  if (error::Result<void> connected = co_await options.online.go_online(manager);
      connected.has_error()) {
    std::fprintf(stderr, "flooding_viewer: %s\n", connected.error().text().c_str());
    co_return 1;
  }
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(options.seconds));
  Totals totals;
  while (Clock::now() < end) {
    const bool flooded = co_await flood_once(options, *manager.signaling, end, totals);
    if (!flooded)
      co_await runtime::sleep(500ms);
  }
  std::printf("sessions=%llu sent_bytes=%llu\n", static_cast<unsigned long long>(totals.sessions),
              static_cast<unsigned long long>(totals.sent_bytes));
  std::fflush(stdout);
  co_return 0;
}

}  // namespace
}  // namespace remote_desktop_core

int main(int argc, char** argv) {
  using remote_desktop_core::Options;
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& key = args[i];
    const std::string& value = args[i + 1];
    if (options.online.take(key, value))
      continue;
    if (key == "--sharer") {
      options.sharer = value;
    } else if (key == "--seconds") {
      options.seconds = std::stod(value);
    } else if (key == "--mib-per-second") {
      options.mib_per_second = std::stod(value);
    }
  }
  if (!options.online.complete() || options.sharer.empty() || args.size() % 2 != 0) {
    std::fprintf(stderr,
                 "usage: flooding_viewer --signaling URL --id ID --sharer ID --seconds S "
                 "--mib-per-second R [--local-address A]\n");
    return 2;
  }
  remote_desktop_core::runtime::Runtime runtime;
  return runtime.block_on(remote_desktop_core::run(std::move(options)));
}
