#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/network/signaling/signaling_client.hpp"
#include "remote_desktop_core/network/signaling/signaling_reader.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "remote_desktop_core/runtime/watch.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::network::signaling {

using namespace std::chrono_literals;

// The go-online steps that concern the signaling client: connect and register, install both
// slots, mark online, start the reader task.
inline asio::awaitable<Result<void>> go_online(SignalingClient& client,
                                               asio::any_io_executor executor,
                                               ReconnectBackoff backoff) {
  auto [queue_tx, queue_rx] = runtime::make_unbounded_channel<SignalingMessage>();
  WebSocketConnector& connector = *client.connector();
  std::string url = client.server_url();
  std::optional<std::string> id = client.own_id();
  auto halves = co_await open_and_register(connector, std::move(url), std::move(id));
  if (!halves)
    co_return halves.error();
  co_await client.install_writer(std::move(halves->sender));
  co_await client.install_incoming(std::move(queue_rx));
  client.set_online(true);
  start_signaling_reader(client, std::move(executor), std::move(halves->receiver),
                         std::move(queue_tx), backoff);
  co_return Result<void>();
}

// Waits until the observer reads `value`; false after the time-out.
inline asio::awaitable<bool> wait_for_status(
    runtime::WatchReceiver<bool>& observer, bool value,
    std::chrono::milliseconds timeout = remote_desktop_tests::EVENT_DEADLINE) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline limit(executor, timeout);
  while (observer.borrow() != value) {
    std::stop_token token = limit.token();
    const runtime::WaitStatus status = co_await observer.changed(std::move(token));
    if (status != runtime::WaitStatus::ok) {
      co_return observer.borrow() == value;
    }
  }
  co_return true;
}

// Waits until every setter of the online status is gone: the client and its reader task have
// both let go of it. False after the time-out.
inline asio::awaitable<bool> wait_for_released(
    runtime::WatchReceiver<bool> observer,
    std::chrono::milliseconds timeout = remote_desktop_tests::EVENT_DEADLINE) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline limit(executor, timeout);
  for (;;) {
    std::stop_token token = limit.token();
    auto status = co_await observer.changed(std::move(token));
    if (status == runtime::WaitStatus::closed)
      co_return true;
    if (status == runtime::WaitStatus::stopped)
      co_return false;
  }
}

}  // namespace remote_desktop_core::network::signaling
