#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/runtime/wait_node.hpp"
#include "remote_desktop_core/runtime/wait_status.hpp"

namespace remote_desktop_core::runtime {

namespace asio = boost::asio;

// A wake-all signal without memory. notify_waiters() reaches the waits and subscriptions that
// are registered at that moment; a fire with nobody registered is lost, and a wait registered
// later is not affected by it. Thread-safe; usually shared through a shared_ptr.
class Notify {
  struct State;

 public:
  // While it lives, `on_fire` runs on every notify_waiters(), synchronously on the notifying
  // thread and under the Notify's lock: it must be short and must not block or touch this
  // Notify's subscriptions (requesting a stop is the intended use). Once the Subscription is
  // destroyed, `on_fire` never runs again.
  class Subscription {
   public:
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Notify;
    Subscription(std::shared_ptr<State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    void reset();

    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Runs every live subscription's callback, then wakes every pending notified().
  void notify_waiters();

  // Completes with `ok` at the first notify_waiters() after it registered, or with `stopped`
  // when `stop` is stopped first (a stop and a fire in the same instant give `stopped`).
  // Abortable. It registers synchronously when the awaitable starts, that is when it is
  // co_awaited, before its first suspension: a fire after that point is never missed.
  asio::awaitable<WaitStatus> notified(std::stop_token stop = {});

  [[nodiscard]] Subscription subscribe(std::function<void()> on_fire);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace remote_desktop_core::runtime
