#include "remote_desktop_core/network/signaling/signaling_client.hpp"

#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_core::network::signaling {

namespace {
constexpr log::Target logger{"remote_desktop_core::network::signaling"};
}  // namespace

SignalingClient::SignalingClient(std::string server_url,
                                 std::shared_ptr<WebSocketConnector> connector)
    : connector_(std::move(connector)),
      server_url_(std::move(server_url)),
      online_tx_(runtime::make_watch(false).first) {}

SignalingClient::~SignalingClient() {
  if (reader_task_)
    reader_task_->abort();
}

asio::awaitable<void> SignalingClient::install_writer(std::unique_ptr<WebSocketSender> sender) {
  auto slot = co_await writer_->lock();
  *slot = std::move(sender);
}

asio::awaitable<void> SignalingClient::install_incoming(
    runtime::Receiver<SignalingMessage> receiver) {
  auto slot = co_await incoming_.lock();
  *slot = std::move(receiver);
}

asio::awaitable<Result<WebSocketConnection>> open_and_register(WebSocketConnector& connector,
                                                               std::string server_url,
                                                               std::optional<std::string> own_id) {
  logger.info("Connecting to signaling server at {}", server_url);
  auto connection = co_await connector.connect(server_url);
  if (!connection) {
    co_return CoreError::network("WebSocket connection failed: " + connection.error().detail());
  }
  if (own_id) {
    auto text = serialize_signaling_message(
        {std::string(signaling_message_type::REGISTER), own_id, std::nullopt, std::nullopt});
    if (!text)
      co_return CoreError::network("Failed to serialize: " + text.error().text());
    if (auto sent = co_await connection->sender->send_text(std::move(*text)); !sent) {
      co_return CoreError::network("Failed to send: " + sent.error().detail());
    }
    logger.info("Registered with signaling server as {}", *own_id);
  }
  co_return std::move(*connection);
}

asio::awaitable<Result<void>> send_message(SignalingClient& client, std::string type,
                                           std::string to, json::Value payload) {
  auto text = serialize_signaling_message(
      {std::move(type), client.own_id(), std::move(to), std::move(payload)});
  if (!text)
    co_return CoreError::network("Failed to serialize: " + text.error().text());
  auto slot = co_await client.writer()->lock();
  if (!*slot)
    co_return CoreError::network("Not connected");
  if (auto sent = co_await (*slot)->send_text(std::move(*text)); !sent) {
    co_return CoreError::network("Failed to send: " + sent.error().detail());
  }
  co_return Result<void>();
}

}  // namespace remote_desktop_core::network::signaling
