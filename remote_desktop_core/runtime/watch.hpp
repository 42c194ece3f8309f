#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/runtime/wait_node.hpp"
#include "remote_desktop_core/runtime/wait_status.hpp"

namespace remote_desktop_core::runtime {

namespace asio = boost::asio;

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  WaiterList waiters;
};

}  // namespace detail

// A cell that keeps its latest value. Every send stores the value and advances a version,
// whether or not any receiver exists; receivers read the latest value at any time and wait for
// versions they have not seen. Intermediate values may be skipped by a slow receiver.
// Both ends are thread-safe and copyable; the cell is closed once every sender is gone.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : state_(other.state_) { add_sender(); }
  WatchSender& operator=(const WatchSender& other) {
    WatchSender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    WatchSender moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_)
      return;
    std::lock_guard lock(*state_->mutex);
    if (--state_->senders == 0)
      state_->waiters.wake_all();
  }

  void send(T value) {
    // The old value is destroyed outside the lock.
    {
      std::lock_guard lock(*state_->mutex);
      std::swap(state_->value, value);
      ++state_->version;
      state_->waiters.wake_all();
    }
  }

  // A new receiver; the current value counts as seen by it.
  WatchReceiver<T> subscribe() const;

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  void add_sender() {
    if (!state_)
      return;
    std::lock_guard lock(*state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  // A copy of the latest value.
  T borrow() const {
    std::lock_guard lock(*state_->mutex);
    return state_->value;
  }

  // Whether a version newer than the last one seen exists.
  bool has_changed() const {
    std::lock_guard lock(*state_->mutex);
    return state_->version > seen_;
  }

  // Whether every sender is gone.
  bool closed() const {
    std::lock_guard lock(*state_->mutex);
    return state_->senders == 0;
  }

  // `ok` once a version newer than the last seen exists (it is then marked seen); `closed`
  // when every sender is gone and nothing unseen remains; `stopped` when `stop` is stopped
  // first. Abortable.
  asio::awaitable<WaitStatus> changed(std::stop_token stop = {}) {
    std::shared_ptr<detail::WatchState<T>> state = state_;
    auto decide = [&]() -> std::optional<WaitStatus> {
      if (state->version > seen_) {
        seen_ = state->version;
        return WaitStatus::ok;
      }
      if (state->senders == 0)
        return WaitStatus::closed;
      return std::nullopt;
    };
    std::optional<WaitStatus> status = co_await detail::wait_until<WaitStatus>(
        state->mutex, state->waiters, std::move(stop), decide);
    co_return status.value_or(WaitStatus::stopped);
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(*state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace remote_desktop_core::runtime
