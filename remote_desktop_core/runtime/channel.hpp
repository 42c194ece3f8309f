#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/runtime/recv.hpp"
#include "remote_desktop_core/runtime/wait_node.hpp"

namespace remote_desktop_core::runtime {

namespace asio = boost::asio;

template <class T>
class Sender;
template <class T>
class Receiver;

enum class TrySend : std::uint8_t { ok, full, closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaiterList receivers;        // waiting for an item or for the last sender to go
  WaiterList senders_waiting;  // waiting for room or for the receiver to go
};

}  // namespace detail

// A first-in, first-out queue with any number of senders and one receiver, bounded
// (`capacity` >= 1 items; a send waits while it is full) or unbounded.
// The receiver sees `closed` only after every sender is gone and it has taken every item.
// Dropping the receiver closes the channel for the senders and discards what is queued.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel();

// Thread-safe, copyable.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (!state_)
      return;
    std::lock_guard lock(*state_->mutex);
    ++state_->senders;
  }
  Sender& operator=(const Sender& other) {
    Sender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    Sender moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  ~Sender() {
    if (!state_)
      return;
    std::lock_guard lock(*state_->mutex);
    if (--state_->senders == 0)
      state_->receivers.wake_all();
  }

  // Queues `value`, waiting while the channel is full. False (the value is dropped) when the
  // receiver is gone. Abortable (the value is dropped, nothing queued).
  asio::awaitable<bool> send(T value) {
    std::shared_ptr<detail::ChannelState<T>> state = state_;
    auto decide = [&]() -> std::optional<bool> {
      if (!state->receiver_alive)
        return false;
      if (state->items.size() >= state->capacity)
        return std::nullopt;
      state->items.push_back(std::move(value));
      state->receivers.wake_all();
      return true;
    };
    std::stop_token never;
    std::optional<bool> sent = co_await detail::wait_until<bool>(
        state->mutex, state->senders_waiting, std::move(never), decide);
    co_return sent.value_or(false);
  }

  // Queues `value` when there is room; otherwise drops it and says why.
  TrySend try_send(T value) {
    std::lock_guard lock(*state_->mutex);
    if (!state_->receiver_alive)
      return TrySend::closed;
    if (state_->items.size() >= state_->capacity)
      return TrySend::full;
    state_->items.push_back(std::move(value));
    state_->receivers.wake_all();
    return TrySend::ok;
  }

  // Whether the receiver is gone.
  bool closed() const {
    std::lock_guard lock(*state_->mutex);
    return !state_->receiver_alive;
  }

  // Whether a try_send at this moment would find no room.
  bool full() const {
    std::lock_guard lock(*state_->mutex);
    return state_->items.size() >= state_->capacity;
  }

  // The number of queued items.
  std::size_t size() const {
    std::lock_guard lock(*state_->mutex);
    return state_->items.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t capacity);
  friend std::pair<Sender<T>, Receiver<T>> make_unbounded_channel<T>();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Thread-safe, move-only. Receives are meant to come from one coroutine at a time.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_)
      return;
    std::deque<T> discarded;  // destroyed after the lock is released
    std::lock_guard lock(*state_->mutex);
    state_->receiver_alive = false;
    discarded.swap(state_->items);
    state_->senders_waiting.wake_all();
  }

  // The next item (`ok`); `closed` when every sender is gone and nothing is queued; `stopped`
  // when `stop` was stopped first, even if an item is queued (it stays queued). Abortable
  // (nothing is taken).
  asio::awaitable<Recv<T>> recv(std::stop_token stop = {}) {
    std::shared_ptr<detail::ChannelState<T>> state = state_;
    auto decide = [&]() -> std::optional<Recv<T>> {
      if (!state->items.empty())
        return Recv<T>(pop(*state));
      if (state->senders == 0)
        return Recv<T>(WaitStatus::closed);
      return std::nullopt;
    };
    std::optional<Recv<T>> got = co_await detail::wait_until<Recv<T>>(
        state->mutex, state->receivers, std::move(stop), decide);
    if (!got)
      co_return Recv<T>(WaitStatus::stopped);
    co_return std::move(*got);
  }

  // The next item when one is queued.
  std::optional<T> try_recv() {
    std::lock_guard lock(*state_->mutex);
    if (state_->items.empty())
      return std::nullopt;
    return pop(*state_);
  }

  // The number of queued items.
  std::size_t size() const {
    std::lock_guard lock(*state_->mutex);
    return state_->items.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t capacity);
  friend std::pair<Sender<T>, Receiver<T>> make_unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Caller holds the channel's mutex.
  static T pop(detail::ChannelState<T>& state) {
    T item = std::move(state.items.front());
    state.items.pop_front();
    state.senders_waiting.wake_all();
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  assert(capacity >= 1);
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace remote_desktop_core::runtime
