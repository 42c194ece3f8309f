#pragma once

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "remote_desktop_core/runtime/wait_status.hpp"

namespace remote_desktop_core::runtime {

namespace asio = boost::asio;

// Waits for `duration` (`ok`), or until `stop` is stopped (`stopped`, early). Abortable.
asio::awaitable<WaitStatus> sleep(std::chrono::steady_clock::duration duration,
                                  std::stop_token stop = {});

// A time limit for waits, as a stop token (wait_status.hpp): the token is stopped when
// `duration` has passed since construction. The destructor cancels the timer; it belongs to the
// coroutine that created it.
//   asio::any_io_executor executor = co_await asio::this_coro::executor;
//   Deadline limit(executor, 5s);
//   std::stop_token token = limit.token();
//   Recv<Item> r = co_await rx.recv(std::move(token));
//   if (r.stopped() && limit.expired()) ... time-out
class Deadline {
 public:
  Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration duration);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();

  std::stop_token token() const { return state_->source.get_token(); }
  // Whether the time has run out (the token was stopped by this deadline).
  bool expired() const { return state_->expired.load(); }

 private:
  struct State {
    std::stop_source source;
    std::atomic<bool> expired{false};
  };

  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// A token that is stopped as soon as any of the given tokens is stopped (at once when one
// already is): a wait given up for the first of several reasons. Not movable: the links point
// at it.
class StopLink {
 public:
  StopLink(std::stop_token a, std::stop_token b);
  explicit StopLink(std::initializer_list<std::stop_token> tokens);
  StopLink(const StopLink&) = delete;
  StopLink& operator=(const StopLink&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const noexcept { target->request_stop(); }
  };

  std::stop_source source_;
  // Declared after source_: the links go first, waiting for a forward in progress.
  std::vector<std::unique_ptr<std::stop_callback<Forward>>> links_;
};

}  // namespace remote_desktop_core::runtime
