#include "remote_desktop_core/runtime/runtime.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/execution_context.hpp>

#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/runtime/blocking.hpp"

namespace remote_desktop_core::runtime {

namespace {
constexpr log::Target logger{"remote_desktop_core::runtime"};
}  // namespace

std::size_t Runtime::default_worker_threads() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : io_(static_cast<int>(worker_threads)), work_(io_.get_executor()) {
  asio::make_service<detail::BlockingPool>(io_, blocking_threads);
  workers_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] {
      // Completion handlers of our own never throw; a foreign one that does must not take the
      // worker down with it.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          logger.error("Unhandled exception on a runtime worker: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  detail::abort_tasks_and_wait(io_);
  asio::use_service<detail::BlockingPool>(io_).join();
  work_.reset();
  io_.stop();
  for (std::thread& worker : workers_)
    worker.join();
}

asio::any_io_executor Runtime::blocking_executor() {
  return asio::use_service<detail::BlockingPool>(io_).executor();
}

Task Runtime::spawn(asio::awaitable<void> body, std::string name) {
  return runtime::spawn(io_.get_executor(), std::move(body), std::move(name));
}

}  // namespace remote_desktop_core::runtime
