#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/network/signaling/signaling_client.hpp"

namespace remote_desktop_core::network::signaling {

// Everything the reader task owns from its start to its end; none of it refers to the client.
struct ReaderState {
  std::shared_ptr<WebSocketConnector> connector;
  std::string server_url;
  std::optional<std::string> own_id;
  // The first connection's receiving half.
  std::unique_ptr<WebSocketReceiver> receiver;
  // The incoming queue's only sending end.
  runtime::Sender<SignalingMessage> queue;
  std::shared_ptr<WriterSlot> writer;
  runtime::WatchSender<bool> online;
  ReconnectBackoff backoff;
};

// The reader task's body: reads every message of the current connection into the queue
// (unreadable text is logged and skipped; binary messages are ignored), and after a loss marks
// the client offline, empties the writer slot and reconnects with back-off, registering again,
// for as long as the queue has a receiver. Ends when it finds the queue closed; when aborted it
// ends at its next wait without a log line or a further attempt.
asio::awaitable<void> run_signaling_reader(ReaderState state);

// Starts run_signaling_reader on a fresh strand of `executor` with copies of the client's URL,
// own ID, connector, writer handle and online setter, and stores the task in the client.
void start_signaling_reader(SignalingClient& client, asio::any_io_executor executor,
                            std::unique_ptr<WebSocketReceiver> first,
                            runtime::Sender<SignalingMessage> queue, ReconnectBackoff backoff = {});

// The back-off as the log shows it: whole seconds followed by "s" ("1s", "30s"); a duration
// that is no whole number of seconds (shortened ones in tests) in milliseconds ("10ms").
std::string format_backoff(std::chrono::nanoseconds backoff);

}  // namespace remote_desktop_core::network::signaling
