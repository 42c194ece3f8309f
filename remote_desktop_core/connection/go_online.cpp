#include "remote_desktop_core/connection/go_online.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/json/value.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/ice_servers.hpp"
#include "remote_desktop_core/network/signaling/signaling_message.hpp"
#include "remote_desktop_core/network/signaling/signaling_reader.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/time.hpp"

namespace remote_desktop_core::connection {
namespace {

constexpr log::Target logger{"remote_desktop_core::connection"};
constexpr log::Target signaling_logger{"remote_desktop_core::network::signaling"};

namespace signaling = network::signaling;

// The payload of the first "ice-config" within `timeout`, if it came and carried one. Other
// messages that arrive meanwhile are dropped by the wait.
asio::awaitable<std::optional<json::Value>> wait_ice_config(
    signaling::SignalingClient& client, std::chrono::steady_clock::duration timeout) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline limit(executor, timeout);
  std::string expected(signaling::signaling_message_type::ICE_CONFIG);
  std::stop_token stop = limit.token();
  signaling::StoppableResult message =
      co_await signaling::wait_for_message(client, std::move(expected), std::move(stop));
  if (!message) {
    signaling_logger.warn("Сигналинг не прислал ice-config, берём настройки из окружения");
    co_return std::nullopt;
  }
  if (message->has_error()) {
    signaling_logger.warn("Сигналинг оборвался до ice-config: {}", message->error());
    co_return std::nullopt;
  }
  co_return std::move((*message)->payload);
}

}  // namespace

asio::awaitable<Result<void>> connect_signaling(std::string own_id, ConnectionManager& manager,
                                                GoOnlineOptions options) {
  // A session follows: the first peer connection's one-off costs are paid meanwhile.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  network::webrtc_peer::prepare_peer_connections(executor);

  // Nobody else can reach the client until the last step.
  auto client = std::make_shared<signaling::SignalingClient>(manager.signaling_url);
  client->set_own_id(std::move(own_id));
  auto [queue_tx, queue_rx] = runtime::make_unbounded_channel<signaling::SignalingMessage>();

  // Named first (runtime/coroutines.md).
  std::string url = client->server_url();
  std::optional<std::string> id = client->own_id();
  signaling::WebSocketConnector& connector = *client->connector();
  Result<signaling::WebSocketConnection> halves =
      co_await signaling::open_and_register(connector, std::move(url), std::move(id));
  if (halves.has_error())
    co_return halves.error();

  co_await client->install_writer(std::move(halves->sender));
  co_await client->install_incoming(std::move(queue_rx));
  client->set_online(true);
  signaling::start_signaling_reader(*client, executor, std::move(halves->receiver),
                                    std::move(queue_tx), options.backoff);

  std::optional<json::Value> payload =
      co_await wait_ice_config(*client, options.ice_config_timeout);
  if (payload) {
    if (auto servers = network::ice_servers_from_payload(*payload)) {
      logger.info("ICE-конфиг от сигналинга: {} серверов", servers->size());
      set_ice_servers(manager.config, std::move(*servers));
    } else {
      logger.warn("ice-config пришёл нечитаемым, остаёмся на настройках окружения");
    }
  }

  manager.signaling = std::move(client);
  co_return Result<void>{};
}

}  // namespace remote_desktop_core::connection
