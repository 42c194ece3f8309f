#include "remote_desktop_core/network/signaling/signaling_reader.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/runtime/time.hpp"

namespace remote_desktop_core::network::signaling {

namespace {

constexpr log::Target logger{"remote_desktop_core::network::signaling"};

// The envelope of one text message, stamped with the time it was read; none, and a WARN, for a
// text that is none, or for a request, offer or answer whose sender is no peer ID (which would
// otherwise be offered to, waited for and logged, whatever its length).
std::optional<SignalingMessage> read_envelope(const std::string& text) {
  auto message = deserialize_signaling_message(text);
  if (!message) {
    logger.warn("Failed to parse signaling message: {}", message.error().text());
    return std::nullopt;
  }
  if (std::optional<std::string> fault = peer_id_fault(*message)) {
    logger.warn("Сообщение сигналинга отброшено: {}", *fault);
    return std::nullopt;
  }
  message->received_at = std::chrono::steady_clock::now();
  return std::move(*message);
}

// Reads until the connection ends, or until the queue has lost its receiver.
asio::awaitable<void> read_connection(WebSocketReceiver& receiver,
                                      runtime::Sender<SignalingMessage>& queue) {
  for (;;) {
    WebSocketEvent event = co_await receiver.read();
    switch (event.kind) {
      case WebSocketEvent::Kind::text: {
        std::optional<SignalingMessage> message = read_envelope(event.data);
        if (message && queue.try_send(std::move(*message)) == runtime::TrySend::closed)
          co_return;
        break;
      }
      case WebSocketEvent::Kind::binary:
        break;
      case WebSocketEvent::Kind::close:
        logger.info("Сигналинг закрыл соединение");
        co_return;
      case WebSocketEvent::Kind::error:
        logger.warn("WebSocket error: {}", event.data);
        co_return;
      case WebSocketEvent::Kind::end:
        co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> run_signaling_reader(ReaderState state) {
  std::unique_ptr<WebSocketReceiver> receiver = std::move(state.receiver);
  std::chrono::nanoseconds backoff = state.backoff.initial;
  for (;;) {
    if (receiver) {
      co_await read_connection(*receiver, state.queue);
      receiver.reset();
      state.online.send(false);
      auto slot = co_await state.writer->lock();
      slot->reset();
    }
    if (state.queue.closed())
      co_return;
    logger.warn("Нет связи с сигналингом, следующая попытка через {}", format_backoff(backoff));
    co_await runtime::sleep(backoff);
    backoff = std::min(backoff * 2, state.backoff.max);
    auto connection = co_await open_and_register(*state.connector, state.server_url, state.own_id);
    if (!connection) {
      logger.warn("Переподключиться не вышло: {}", connection.error());
      continue;
    }
    {
      auto slot = co_await state.writer->lock();
      *slot = std::move(connection->sender);
    }
    logger.info("Сигналинг снова на связи");
    state.online.send(true);
    backoff = state.backoff.initial;
    receiver = std::move(connection->receiver);
  }
}

void start_signaling_reader(SignalingClient& client, asio::any_io_executor executor,
                            std::unique_ptr<WebSocketReceiver> first,
                            runtime::Sender<SignalingMessage> queue, ReconnectBackoff backoff) {
  ReaderState state{.connector = client.connector(),
                    .server_url = client.server_url(),
                    .own_id = client.own_id(),
                    .receiver = std::move(first),
                    .queue = std::move(queue),
                    .writer = client.writer(),
                    .online = client.online_tx(),
                    .backoff = backoff};
  client.set_reader_task(runtime::spawn(std::move(executor), run_signaling_reader(std::move(state)),
                                        "signaling reader"));
}

std::string format_backoff(std::chrono::nanoseconds backoff) {
  if (backoff % std::chrono::seconds(1) == std::chrono::nanoseconds::zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
  }
  return fmt::format("{}ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count());
}

}  // namespace remote_desktop_core::network::signaling
