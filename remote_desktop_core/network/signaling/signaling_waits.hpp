#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/network/signaling/signaling_client.hpp"

namespace remote_desktop_core::network::signaling {

// The typed waits on the client's incoming queue. One waiter at a time per client (the
// system never waits on one client from two places). Each holds the incoming lock only while
// it takes one message. None has a time-out of its own.
//
// Every wait comes in two forms. Without a stop token it returns the message or an error.
// With one it returns nullopt when the token is stopped before a message is taken, also when
// a message arrives in the same instant: a message is either taken and handled (returned or
// dropped) at once, or left in the queue for the next wait. Aborting the waiting task likewise
// takes nothing (the wait throws operation_aborted). How waits end early:
// runtime/wait_status.hpp.
//
// Errors are of kind Network: "Not connected" when no queue has been installed, "Connection
// closed" once the queue is closed and drained, and for the typed waits
// "Сигналинг отказал: {}" with error_reason() when an "error" message comes first. A reason
// the server gave, and a message's type in the DEBUG lines, are given as shown_text() shows
// them: a server's megabyte goes into no line.

using StoppableResult = std::optional<Result<SignalingMessage>>;

// The next message.
asio::awaitable<Result<SignalingMessage>> signaling_recv(SignalingClient& client);
asio::awaitable<StoppableResult> signaling_recv(SignalingClient& client, std::stop_token stop);

// The first message whose type is `expected`; every other message is dropped with the DEBUG
// line "Ждём {}, пропускаем {}". The type is tested before "error", so waiting for "error"
// returns it.
asio::awaitable<Result<SignalingMessage>> wait_for_message(SignalingClient& client,
                                                           std::string expected);
asio::awaitable<StoppableResult> wait_for_message(SignalingClient& client, std::string expected,
                                                  std::stop_token stop);

// The first message whose type is `expected` and whose "from" is present and equal to `peer`,
// byte for byte. Logs "Received signaling message: {}" for every message taken and
// "Ждём {} от {}, пропускаем {}" for every message dropped; an "error" from any sender ends it.
asio::awaitable<Result<SignalingMessage>> wait_for_message_from(SignalingClient& client,
                                                                std::string expected,
                                                                std::string peer);
asio::awaitable<StoppableResult> wait_for_message_from(SignalingClient& client,
                                                       std::string expected, std::string peer,
                                                       std::stop_token stop);

}  // namespace remote_desktop_core::network::signaling
