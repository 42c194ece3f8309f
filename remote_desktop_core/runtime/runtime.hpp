#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "remote_desktop_core/runtime/task.hpp"

namespace remote_desktop_core::runtime {

namespace asio = boost::asio;

// The process's asynchronous runtime: an io_context run by `worker_threads` threads, on which
// every task runs as a coroutine on its own strand, and a blocking pool of `blocking_threads`
// threads for spawn_blocking. Created and destroyed by one thread outside the runtime.
// The destructor aborts the tasks still running and waits until they have ended, lets the
// blocking pool finish its work, then stops and joins the workers.
class Runtime {
 public:
  static std::size_t default_worker_threads();

  explicit Runtime(std::size_t worker_threads = default_worker_threads(),
                   std::size_t blocking_threads = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The io_context's executor (not a strand).
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::any_io_executor blocking_executor();

  // Starts `body` as a task on a fresh strand.
  Task spawn(asio::awaitable<void> body, std::string name = {});

  // Runs `body` on a fresh strand and blocks the calling thread until it has ended; returns
  // its value or rethrows its exception. For main and tests: never call it on a runtime thread.
  template <class T>
  T block_on(asio::awaitable<T> body);

 private:
  template <class T>
  static asio::awaitable<void> store_result(asio::awaitable<T> body, std::optional<T>& out) {
    T value = co_await std::move(body);
    out.emplace(std::move(value));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

template <class T>
T Runtime::block_on(asio::awaitable<T> body) {
  std::promise<void> ended;
  std::future<void> wait = ended.get_future();
  // The promise lives in the completion handler, so that the handler never touches this frame
  // after the waiting thread has returned.
  auto complete = [ended = std::move(ended)](std::exception_ptr error) mutable {
    if (error) {
      ended.set_exception(error);
    } else {
      ended.set_value();
    }
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(asio::make_strand(io_), std::move(body), std::move(complete));
    wait.get();
  } else {
    std::optional<T> result;
    asio::co_spawn(asio::make_strand(io_), store_result(std::move(body), result),
                   std::move(complete));
    wait.get();
    return std::move(*result);
  }
}

}  // namespace remote_desktop_core::runtime
