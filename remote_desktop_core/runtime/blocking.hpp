#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "remote_desktop_core/runtime/wait_node.hpp"

namespace remote_desktop_core::runtime {

namespace asio = boost::asio;

namespace detail {

// The blocking pool of an execution context: threads for work that would hold up an
// asynchronous worker (password hashing, DNS, tear-downs). The runtime installs it with its
// configured size; on any other context the first use creates one of 4 threads.
class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit BlockingPool(asio::execution_context& context, std::size_t threads = 4);

  asio::any_io_executor executor() { return pool_.get_executor(); }
  // Waits until all work given to the pool so far has run, and stops its threads.
  void join();

 private:
  void shutdown() override;

  asio::thread_pool pool_;
};

asio::any_io_executor blocking_executor_for(const asio::any_io_executor& executor);

// What one call on the pool gave: its value, or what it threw.
template <class R>
struct BlockingOutcome {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;

  template <class F>
  void run(F& f) {
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(f);
      } else {
        result.emplace(std::invoke(f));
      }
    } catch (...) {
      error = std::current_exception();
    }
  }

  R take() {
    if (error)
      std::rethrow_exception(error);
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return std::move(*result);
    }
  }
};

template <class R>
struct BlockingCall : BlockingOutcome<R> {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  bool done = false;
  WaiterList waiters;

  void finish() {
    std::lock_guard lock(*mutex);
    done = true;
    waiters.wake_all();
  }
};

// What a callable given to the pool returns: a value, never a reference into the pool's frame.
template <class F>
struct BlockingResult {
  using type = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<type>, "blocking calls return values, not references");
};

// The start both waits share: f runs on the pool of `executor`'s context into `outcome`, then
// `then` runs there too, to tell the waiter.
template <class Outcome, class F, class Then>
void run_on_pool(const asio::any_io_executor& executor, std::shared_ptr<Outcome> outcome, F f,
                 Then then) {
  asio::post(blocking_executor_for(executor),
             [outcome = std::move(outcome), f = std::move(f), then = std::move(then)]() mutable {
               outcome->run(f);
               then();
             });
}

}  // namespace detail

// Runs `f` on the blocking pool of the caller's execution context and resumes the caller on
// its own executor with f's result (or rethrows what f threw). Abortable: the caller stops
// waiting at once (operation_aborted); f still runs to its end and its result is dropped.
//
// The callable is built in its own statement, not inside the co_await (runtime/coroutines.md):
//   auto verify = [hash, password] { return check(hash, password); };
//   bool ok = co_await spawn_blocking(std::move(verify));
template <class F>
asio::awaitable<typename detail::BlockingResult<F>::type> spawn_blocking(F f) {
  using R = typename detail::BlockingResult<F>::type;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  detail::run_on_pool(executor, call, std::move(f), [call] { call->finish(); });
  auto decide = [&]() -> std::optional<bool> {
    if (call->done)
      return true;
    return std::nullopt;
  };
  std::stop_token never;
  co_await detail::wait_until<bool>(call->mutex, call->waiters, std::move(never), decide);
  co_return call->take();
}

// Runs `f` on the blocking pool like spawn_blocking, but an abort does not cut the wait short:
// the caller resumes once f has returned and ends at its next wait. For calls on objects that
// the caller owns and destroys as it unwinds, which must not go while f still uses them.
template <class F>
asio::awaitable<typename detail::BlockingResult<F>::type> spawn_blocking_to_end(F f) {
  using R = typename detail::BlockingResult<F>::type;
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The completion handler takes no cancellation slot, so an abort only marks the caller.
  auto start = [&](auto handler) {
    auto resume = [handler = std::move(handler)]() mutable { asio::post(std::move(handler)); };
    detail::run_on_pool(executor, outcome, std::move(f), std::move(resume));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(start, asio::use_awaitable);
  co_return outcome->take();
}

// Gives `f` to the blocking pool of `executor`'s execution context and returns at once. For
// work that must happen even as the runtime ends: the pool runs all it was given before the
// runtime's end returns, while a task spawned to do the work may be aborted before it starts.
template <class F>
void post_blocking(const asio::any_io_executor& executor, F f) {
  asio::post(detail::blocking_executor_for(executor), std::move(f));
}

}  // namespace remote_desktop_core::runtime
