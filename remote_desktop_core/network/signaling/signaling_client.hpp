#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/json/value.hpp"
#include "remote_desktop_core/network/signaling/signaling_message.hpp"
#include "remote_desktop_core/network/signaling/websocket_transport.hpp"
#include "remote_desktop_core/runtime/async_mutex.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "remote_desktop_core/runtime/watch.hpp"

namespace remote_desktop_core::network::signaling {

using error::CoreError;
using error::Result;

// The sending half of the current connection; empty while there is none. Shared by the client
// and its reader task, which empties it after a loss and fills it after a reconnection.
using WriterSlot = runtime::AsyncMutex<std::unique_ptr<WebSocketSender>>;
// The receiving end of the incoming queue; empty until the go-online step installs it.
using IncomingSlot = runtime::AsyncMutex<std::optional<runtime::Receiver<SignalingMessage>>>;

// The wait before the next connection attempt after a loss: `initial` at first and after every
// successful reconnection, doubled after every attempt, never more than `max`.
struct ReconnectBackoff {
  std::chrono::nanoseconds initial = std::chrono::seconds(1);
  std::chrono::nanoseconds max = std::chrono::seconds(30);
};

// The handle on one connection to the signaling server: its URL, the own peer ID, the writer
// slot, the incoming queue, the online status and the reader task. Used through a shared
// handle from any runtime thread; every operation is thread-safe except set_own_id and
// set_reader_task, which belong to the go-online step while it alone holds the client.
//
// Releasing the client aborts its reader task (effective at the task's next wait) and closes
// the incoming queue; the connection closes once the task has let go of it.
//
// The go-online step completes a client in this order:
//   SignalingClient client(url);                 client.set_own_id(id);
//   auto [queue_tx, queue_rx] = runtime::make_unbounded_channel<SignalingMessage>();
//   auto halves = co_await open_and_register(connector, std::move(url), std::move(id));
//   co_await client.install_writer(std::move(halves->sender));
//   co_await client.install_incoming(std::move(queue_rx));
//   client.set_online(true);
//   start_signaling_reader(client, executor, std::move(halves->receiver), std::move(queue_tx));
class SignalingClient {
 public:
  // No input or output: the own ID absent, both slots empty, offline, no reader task.
  explicit SignalingClient(std::string server_url,
                           std::shared_ptr<WebSocketConnector> connector = default_connector());
  ~SignalingClient();
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  const std::string& server_url() const { return server_url_; }
  const std::optional<std::string>& own_id() const { return own_id_; }
  void set_own_id(std::string own_id) { own_id_ = std::move(own_id); }
  const std::shared_ptr<WebSocketConnector>& connector() const { return connector_; }

  const std::shared_ptr<WriterSlot>& writer() const { return writer_; }
  IncomingSlot& incoming() { return incoming_; }

  // Puts the sending half into the writer slot, dropping one already there.
  asio::awaitable<void> install_writer(std::unique_ptr<WebSocketSender> sender);
  // Puts the queue's receiving end into the incoming slot, dropping one already there.
  asio::awaitable<void> install_incoming(runtime::Receiver<SignalingMessage> receiver);

  // Sets the online status; observers see it whenever they look.
  void set_online(bool online) { online_tx_.send(online); }
  const runtime::WatchSender<bool>& online_tx() const { return online_tx_; }
  // A new observer of the online status; the value current now counts as seen by it.
  runtime::WatchReceiver<bool> subscribe_online_status() const { return online_tx_.subscribe(); }

  // Stores the reader task's handle; a handle already there is dropped, its task left running.
  void set_reader_task(runtime::Task task) { reader_task_.emplace(std::move(task)); }
  bool has_reader_task() const { return reader_task_.has_value(); }

 private:
  std::shared_ptr<WebSocketConnector> connector_;
  std::string server_url_;
  std::optional<std::string> own_id_;
  std::shared_ptr<WriterSlot> writer_ = std::make_shared<WriterSlot>();
  IncomingSlot incoming_;
  runtime::WatchSender<bool> online_tx_;
  std::optional<runtime::Task> reader_task_;
};

// Opens a WebSocket connection to `server_url` and, when `own_id` is present, sends
// "register" on it. Logs "Connecting to signaling server at {}" first and
// "Registered with signaling server as {}" after the registration. Errors (Network):
// "WebSocket connection failed: {}", "Failed to serialize: {}", "Failed to send: {}"; on
// failure no connection remains. Touches no client.
asio::awaitable<Result<WebSocketConnection>> open_and_register(WebSocketConnector& connector,
                                                               std::string server_url,
                                                               std::optional<std::string> own_id);

// Sends {type, from: the own ID, to, payload} to the server. Errors (Network):
// "Failed to serialize: {}" (before anything is locked), "Not connected" (no connection at the
// moment; nothing is kept for later), "Failed to send: {}" (the connection stays in place; the
// reader task handles a broken one). Concurrent sends go out whole, one after another.
asio::awaitable<Result<void>> send_message(SignalingClient& client, std::string type,
                                           std::string to, json::Value payload);

}  // namespace remote_desktop_core::network::signaling
