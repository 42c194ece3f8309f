#include "remote_desktop_core/runtime/notify.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

namespace remote_desktop_core::runtime {

struct Notify::State {
  // Lock order: subscriptions_mutex before *waiters_mutex. A callback may request a stop whose
  // callbacks complete waits of this Notify, which take *waiters_mutex.
  std::mutex subscriptions_mutex;
  std::list<std::pair<std::uint64_t, std::function<void()>>> subscriptions;
  std::uint64_t next_id = 1;

  std::shared_ptr<std::mutex> waiters_mutex = std::make_shared<std::mutex>();
  detail::WaiterList waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_waiters() {
  std::lock_guard subscriptions_lock(state_->subscriptions_mutex);
  for (auto& [id, on_fire] : state_->subscriptions)
    on_fire();
  std::lock_guard waiters_lock(*state_->waiters_mutex);
  state_->waiters.wake_all();
}

asio::awaitable<WaitStatus> Notify::notified(std::stop_token stop) {
  std::shared_ptr<State> state = state_;
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  auto node = std::make_shared<detail::WaitNode>(state->waiters_mutex);
  {
    std::lock_guard lock(*state->waiters_mutex);
    if (stop.stop_requested())
      co_return WaitStatus::stopped;
    if (cancel.cancelled() != asio::cancellation_type::none)
      detail::throw_aborted();
    state->waiters.add(node);
  }
  detail::Registration registration(state->waiters_mutex, state->waiters, node);
  for (;;) {
    co_await detail::WaitNode::wait(node, stop);
    std::lock_guard lock(*state->waiters_mutex);
    if (stop.stop_requested())
      co_return WaitStatus::stopped;
    if (cancel.cancelled() != asio::cancellation_type::none)
      detail::throw_aborted();
    if (node->woken())
      co_return WaitStatus::ok;
  }
}

Notify::Subscription Notify::subscribe(std::function<void()> on_fire) {
  std::lock_guard lock(state_->subscriptions_mutex);
  std::uint64_t id = state_->next_id++;
  state_->subscriptions.emplace_back(id, std::move(on_fire));
  return Subscription(state_, id);
}

Notify::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

Notify::Subscription& Notify::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Notify::Subscription::~Subscription() {
  reset();
}

void Notify::Subscription::reset() {
  if (!state_)
    return;
  std::function<void()> callback;
  {
    std::lock_guard lock(state_->subscriptions_mutex);
    auto& subs = state_->subscriptions;
    auto it =
        std::find_if(subs.begin(), subs.end(), [this](const auto& s) { return s.first == id_; });
    if (it != subs.end()) {
      callback = std::move(it->second);
      subs.erase(it);
    }
  }
  state_.reset();
}

}  // namespace remote_desktop_core::runtime
