#include "remote_desktop_core/network/signaling/signaling_waits.hpp"

#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_core::network::signaling {

namespace {

constexpr log::Target logger{"remote_desktop_core::network::signaling"};

// The form without a token cannot be stopped: its result is always there.
Result<SignalingMessage> unwrap(StoppableResult result) {
  return std::move(result).value();
}

CoreError refusal(const SignalingMessage& message) {
  // The server's words, shown short; the words for none are ours.
  const std::optional<std::string> given = given_reason(message);
  return CoreError::network("Сигналинг отказал: " +
                            (given ? shown_text(*given) : error_reason(message)));
}

}  // namespace

asio::awaitable<StoppableResult> signaling_recv(SignalingClient& client, std::stop_token stop) {
  auto slot = co_await client.incoming().lock(stop);
  if (!slot)
    co_return std::nullopt;
  if (!**slot)
    co_return CoreError::network("Not connected");
  auto next = co_await (**slot)->recv(stop);
  if (next.stopped())
    co_return std::nullopt;
  if (next.closed())
    co_return CoreError::network("Connection closed");
  co_return next.take();
}

asio::awaitable<StoppableResult> wait_for_message(SignalingClient& client, std::string expected,
                                                  std::stop_token stop) {
  for (;;) {
    StoppableResult next = co_await signaling_recv(client, stop);
    if (!next || next->has_error())
      co_return next;
    const SignalingMessage& message = **next;
    if (message.type == expected)
      co_return next;
    if (message.type == signaling_message_type::ERROR)
      co_return refusal(message);
    logger.debug("Ждём {}, пропускаем {}", expected, shown_text(message.type));
  }
}

asio::awaitable<StoppableResult> wait_for_message_from(SignalingClient& client,
                                                       std::string expected, std::string peer,
                                                       std::stop_token stop) {
  for (;;) {
    StoppableResult next = co_await signaling_recv(client, stop);
    if (!next || next->has_error())
      co_return next;
    const SignalingMessage& message = **next;
    logger.debug("Received signaling message: {}", shown_text(message.type));
    if (message.type == expected && message.from == peer)
      co_return next;
    if (message.type == signaling_message_type::ERROR)
      co_return refusal(message);
    logger.debug("Ждём {} от {}, пропускаем {}", expected, peer, shown_text(message.type));
  }
}

asio::awaitable<Result<SignalingMessage>> signaling_recv(SignalingClient& client) {
  std::stop_token never;
  StoppableResult received = co_await signaling_recv(client, std::move(never));
  co_return unwrap(std::move(received));
}

asio::awaitable<Result<SignalingMessage>> wait_for_message(SignalingClient& client,
                                                           std::string expected) {
  std::stop_token never;
  StoppableResult received =
      co_await wait_for_message(client, std::move(expected), std::move(never));
  co_return unwrap(std::move(received));
}

asio::awaitable<Result<SignalingMessage>> wait_for_message_from(SignalingClient& client,
                                                                std::string expected,
                                                                std::string peer) {
  std::stop_token never;
  StoppableResult received = co_await wait_for_message_from(client, std::move(expected),
                                                            std::move(peer), std::move(never));
  co_return unwrap(std::move(received));
}

}  // namespace remote_desktop_core::network::signaling
