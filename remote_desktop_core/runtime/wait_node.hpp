#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

// The one suspension mechanism behind every primitive of the runtime.
//
// A primitive keeps its state under a std::mutex and, when a coroutine has to wait, registers a
// WaitNode in a WaiterList under that mutex and suspends on it. The node completes exactly once,
// always under the primitive's mutex, for one of three reasons: a wake from the primitive, the
// waiter's stop token, or Asio per-operation cancellation of the waiting coroutine (Task::abort).
// Completion never runs the waiter inline: it posts to the waiter's own executor, which first
// clears the cancellation slot and drops the stop callback, then resumes the coroutine.
//
// Waits that take something (an item, a value, a flag) do not receive it from the waker: the
// woken coroutine looks at the primitive again under the mutex and decides itself (wait_until),
// so whatever arrives in the same instant as a stop or an abort stays for the next wait.
//
// Coroutines here follow the rule for temporaries next to co_await (runtime/coroutines.md).

namespace remote_desktop_core::runtime::detail {

namespace asio = boost::asio;

[[noreturn]] void throw_aborted();

class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  // `mutex` is the owning primitive's mutex; the node keeps it alive for its stop callback.
  explicit WaitNode(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)) {}
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  // Caller holds the owner's mutex. Completes the wait as woken; false when it had completed
  // already (stopped, aborted or woken before).
  bool wake() { return complete(Reason::woken); }
  // Caller holds the owner's mutex.
  bool woken() const { return reason_ == Reason::woken; }

  // Suspends until the node completes. Throws operation_aborted when the waiting coroutine was
  // cancelled; returns normally when woken or stopped (the caller looks at its token).
  static auto wait(std::shared_ptr<WaitNode> node, std::stop_token stop) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        Initiation{std::move(node), std::move(stop)}, asio::use_awaitable);
  }

 private:
  enum class Reason { pending, woken, stopped, aborted };

  struct Initiation {
    std::shared_ptr<WaitNode> node;
    std::stop_token stop;

    template <class Handler>
    void operator()(Handler&& handler) {
      asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
      asio::any_io_executor executor = asio::get_associated_executor(handler);
      node->arm(asio::any_completion_handler<void(boost::system::error_code)>(
                    std::forward<Handler>(handler)),
                std::move(executor), slot, std::move(stop));
    }
  };

  struct OnStop {
    WaitNode* node;
    void operator()() const noexcept;
  };

  struct OnCancel {
    std::weak_ptr<WaitNode> node;
    void operator()(asio::cancellation_type_t type) const;
  };

  // Runs in the initiation, on the waiter's executor, without the owner's mutex.
  void arm(asio::any_completion_handler<void(boost::system::error_code)> handler,
           asio::any_io_executor executor, asio::cancellation_slot slot, std::stop_token stop);
  bool complete(Reason reason);
  void post_completion();

  std::shared_ptr<std::mutex> mutex_;
  Reason reason_ = Reason::pending;
  asio::any_completion_handler<void(boost::system::error_code)> handler_;
  asio::any_io_executor executor_;
  asio::cancellation_slot slot_;
  // Last member: destroyed first, so a callback still running on another thread finds the
  // rest of the node alive while the destructor waits for it.
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

// The nodes waiting on one condition of a primitive. Every member is called under the owner's
// mutex. Waiters keep their own reference to their node, so the list never drops a node's last
// reference (a node's destruction may wait for its stop callback, which takes the mutex).
class WaiterList {
 public:
  void add(std::shared_ptr<WaitNode> node) { nodes_.push_back(std::move(node)); }
  void remove(const WaitNode* node);
  // Wakes every node and empties the list.
  void wake_all();
  // Wakes the oldest node that can still be woken and removes the nodes before it; false when
  // none could be woken.
  bool wake_first();
  bool empty() const { return nodes_.empty(); }

 private:
  std::deque<std::shared_ptr<WaitNode>> nodes_;
};

// Takes the node out of its list when the wait ends, however it ends (also when the waiting
// coroutine is destroyed while suspended).
class Registration {
 public:
  Registration(std::shared_ptr<std::mutex> mutex, WaiterList& list, std::shared_ptr<WaitNode> node)
      : mutex_(std::move(mutex)), list_(list), node_(std::move(node)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    std::lock_guard lock(*mutex_);
    list_.remove(node_.get());
  }

 private:
  std::shared_ptr<std::mutex> mutex_;
  WaiterList& list_;
  std::shared_ptr<WaitNode> node_;
};

// The pull loop of every wait that takes something. Under `mutex`, in this order: a stopped
// token gives nullopt, a cancelled coroutine throws operation_aborted (nothing taken), then
// `decide()` may produce the result (it takes the item); when it yields nullopt the coroutine
// registers in `waiters`, suspends until woken, stopped or aborted, and loops.
template <class R, class Decide>
asio::awaitable<std::optional<R>> wait_until(std::shared_ptr<std::mutex> mutex, WaiterList& waiters,
                                             std::stop_token stop, Decide decide) {
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  for (;;) {
    std::shared_ptr<WaitNode> node;
    {
      std::lock_guard lock(*mutex);
      if (stop.stop_requested())
        co_return std::nullopt;
      if (cancel.cancelled() != asio::cancellation_type::none)
        throw_aborted();
      if (std::optional<R> result = decide())
        co_return result;
      node = std::make_shared<WaitNode>(mutex);
      waiters.add(node);
    }
    Registration registration(mutex, waiters, node);
    co_await WaitNode::wait(node, stop);
  }
}

}  // namespace remote_desktop_core::runtime::detail
