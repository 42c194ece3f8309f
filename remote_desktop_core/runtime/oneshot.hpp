#pragma once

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
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {

template <class T>
struct OneShotState {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::optional<T> value;
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaiterList waiters;
};

}  // namespace detail

// Hands over at most one value from one sender to one receiver. Both ends are move-only and
// thread-safe.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& other) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    OneShotSender moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() {
    if (!state_)
      return;
    std::lock_guard lock(*state_->mutex);
    state_->sender_alive = false;
    state_->waiters.wake_all();
  }

  // Hands `value` over. False (the value is dropped) when a value was sent before or the
  // receiver is gone.
  bool send(T value) {
    std::lock_guard lock(*state_->mutex);
    if (state_->sent || !state_->receiver_alive)
      return false;
    state_->sent = true;
    state_->value.emplace(std::move(value));
    state_->waiters.wake_all();
    return true;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&& other) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    OneShotReceiver moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!state_)
      return;
    std::optional<T> discarded;  // destroyed after the lock is released
    std::lock_guard lock(*state_->mutex);
    state_->receiver_alive = false;
    discarded.swap(state_->value);
  }

  // The value (`ok`); `closed` when the sender went without sending or the value was taken
  // before; `stopped` when `stop` was stopped first (a value sent meanwhile stays). Abortable.
  asio::awaitable<Recv<T>> recv(std::stop_token stop = {}) {
    std::shared_ptr<detail::OneShotState<T>> state = state_;
    auto decide = [&]() -> std::optional<Recv<T>> {
      if (state->value) {
        Recv<T> r(std::move(*state->value));
        state->value.reset();
        return r;
      }
      if (state->sent || !state->sender_alive)
        return Recv<T>(WaitStatus::closed);
      return std::nullopt;
    };
    std::optional<Recv<T>> got =
        co_await detail::wait_until<Recv<T>>(state->mutex, state->waiters, std::move(stop), decide);
    if (!got)
      co_return Recv<T>(WaitStatus::stopped);
    co_return std::move(*got);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace remote_desktop_core::runtime
