#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote_desktop_core/network/signaling/websocket_transport.hpp"
#include "remote_desktop_core/runtime/channel.hpp"

namespace remote_desktop_core::network::signaling {

// A connection whose receiving half yields what the test pushes, and whose sending half
// records what it sent. end() ends the stream. Thread-safe; made with std::make_shared.
class FakeConnection : public std::enable_shared_from_this<FakeConnection> {
 public:
  FakeConnection() {
    auto [tx, rx] = runtime::make_unbounded_channel<WebSocketEvent>();
    events_tx_.emplace(std::move(tx));
    events_rx_.emplace(std::move(rx));
  }

  void push(WebSocketEvent event) { events_tx_->try_send(std::move(event)); }
  void push_text(std::string text) { push({WebSocketEvent::Kind::text, std::move(text)}); }
  // The stream ends once the events pushed so far have been read.
  void end() { events_tx_.reset(); }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Later sends fail with this text.
  void fail_sends(std::string text) {
    std::lock_guard lock(mutex_);
    send_error_ = std::move(text);
  }

  // The halves, once.
  WebSocketConnection take_halves();

 private:
  class Sender;
  class Receiver;

  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::string send_error_;
  std::optional<runtime::Sender<WebSocketEvent>> events_tx_;
  std::optional<runtime::Receiver<WebSocketEvent>> events_rx_;
};

class FakeConnection::Sender final : public WebSocketSender {
 public:
  explicit Sender(std::shared_ptr<FakeConnection> connection)
      : connection_(std::move(connection)) {}
  asio::awaitable<Result<void>> send_text(std::string text) override {
    std::lock_guard lock(connection_->mutex_);
    if (!connection_->send_error_.empty()) {
      co_return CoreError::network(connection_->send_error_);
    }
    connection_->sent_.push_back(std::move(text));
    co_return Result<void>();
  }

 private:
  std::shared_ptr<FakeConnection> connection_;
};

class FakeConnection::Receiver final : public WebSocketReceiver {
 public:
  explicit Receiver(runtime::Receiver<WebSocketEvent> events) : events_(std::move(events)) {}
  asio::awaitable<WebSocketEvent> read() override {
    auto next = co_await events_.recv();
    if (!next.ok())
      co_return WebSocketEvent{WebSocketEvent::Kind::end, {}};
    co_return next.take();
  }

 private:
  runtime::Receiver<WebSocketEvent> events_;
};

// Hands out scripted connections, or failures, one per connect() in order; once the script is
// used up, every attempt fails with "connection refused", or, after hold_attempts(), waits for
// the next add(). Records the URLs asked for.
class FakeConnector final : public WebSocketConnector {
 public:
  void add(std::shared_ptr<FakeConnection> connection) {
    std::lock_guard lock(mutex_);
    if (held_tx_)
      held_tx_->try_send(std::move(connection));
    else
      script_.push_back(std::move(connection));
  }
  // A test that must look at the client between a loss and its reconnection holds the attempt
  // instead of racing the back-off.
  void hold_attempts() {
    auto [tx, rx] = runtime::make_unbounded_channel<std::shared_ptr<FakeConnection>>();
    std::lock_guard lock(mutex_);
    held_tx_.emplace(std::move(tx));
    held_rx_ = std::make_shared<runtime::Receiver<std::shared_ptr<FakeConnection>>>(std::move(rx));
  }
  void add_failure() {
    std::lock_guard lock(mutex_);
    script_.push_back(nullptr);
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

  asio::awaitable<Result<WebSocketConnection>> connect(std::string url) override {
    std::shared_ptr<FakeConnection> next;
    std::shared_ptr<runtime::Receiver<std::shared_ptr<FakeConnection>>> held;
    {
      std::lock_guard lock(mutex_);
      urls_.push_back(url);
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
      held = held_rx_;
    }
    if (!next && held) {
      auto added = co_await held->recv();
      if (added.ok())
        next = added.take();
    }
    if (!next) {
      co_return CoreError::network("connection refused");
    }
    co_return next->take_halves();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<FakeConnection>> script_;
  std::vector<std::string> urls_;
  std::optional<runtime::Sender<std::shared_ptr<FakeConnection>>> held_tx_;
  std::shared_ptr<runtime::Receiver<std::shared_ptr<FakeConnection>>> held_rx_;
};

inline WebSocketConnection FakeConnection::take_halves() {
  WebSocketConnection halves;
  halves.sender = std::make_unique<Sender>(shared_from_this());
  halves.receiver = std::make_unique<Receiver>(std::move(*events_rx_));
  events_rx_.reset();
  return halves;
}

}  // namespace remote_desktop_core::network::signaling
