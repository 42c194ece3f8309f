#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/runtime/wait_node.hpp"

namespace remote_desktop_core::runtime {

namespace asio = boost::asio;

namespace detail {

// The ownership and queue of an AsyncMutex, independent of the protected value.
class MutexCore {
 public:
  MutexCore() = default;
  MutexCore(const MutexCore&) = delete;
  MutexCore& operator=(const MutexCore&) = delete;

  bool try_lock();
  // True when the lock was taken, false when `stop` was stopped first; throws operation_aborted
  // when the calling coroutine is cancelled. A grant that arrives together with a stop or an
  // abort is passed on to the next waiter.
  asio::awaitable<bool> acquire(std::stop_token stop);
  // Hands the lock to the oldest waiter still waiting, or frees it.
  void unlock();

 private:
  class Ticket;
  void unlock_locked();

  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  bool locked_ = false;
  WaiterList queue_;
};

struct NoValue {};

}  // namespace detail

// An asynchronous mutex around a value of type T (nothing for void). Thread-safe; lock()
// suspends the calling coroutine without blocking its thread. Fair: requests are served in the
// order in which they reached the mutex, and unlock hands the lock directly to the oldest
// waiter. A pending request that is aborted or stopped never takes or keeps ownership.
// The mutex must outlive its guards and its pending requests.
template <class T = void>
class AsyncMutex {
  using Storage = std::conditional_t<std::is_void_v<T>, detail::NoValue, T>;

 public:
  // Holds the lock; releases it when destroyed or reset, on any thread.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        core_ = std::exchange(other.core_, nullptr);
        value_ = other.value_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    template <class U = T>
    requires(!std::is_void_v<U>) U& operator*() const { return *value_; }
    template <class U = T>
    requires(!std::is_void_v<U>) U* operator->() const { return value_; }

    // Unlocks now; the guard is empty afterwards.
    void release() {
      if (core_ != nullptr)
        std::exchange(core_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    Guard(detail::MutexCore* core, Storage* value) : core_(core), value_(value) {}

    detail::MutexCore* core_;
    Storage* value_;
  };

  template <class... A>
  requires std::constructible_from<Storage, A...>
  explicit AsyncMutex(A&&... args) : value_(std::forward<A>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Abortable (throws operation_aborted, owning nothing).
  asio::awaitable<Guard> lock() {
    std::stop_token never;
    co_await core_.acquire(std::move(never));
    co_return Guard(&core_, &value_);
  }

  // Waits for the lock or for `stop` (then nullopt, also when the lock was granted in the same
  // instant: it passes on). Abortable.
  asio::awaitable<std::optional<Guard>> lock(std::stop_token stop) {
    bool locked = co_await core_.acquire(std::move(stop));
    if (!locked)
      co_return std::nullopt;
    co_return Guard(&core_, &value_);
  }

  // Takes the lock only when it is free and nobody waits for it.
  std::optional<Guard> try_lock() {
    if (!core_.try_lock())
      return std::nullopt;
    return Guard(&core_, &value_);
  }

 private:
  detail::MutexCore core_;
  Storage value_;
};

}  // namespace remote_desktop_core::runtime
