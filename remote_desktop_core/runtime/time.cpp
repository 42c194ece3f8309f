#include "remote_desktop_core/runtime/time.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/runtime/wait_node.hpp"

namespace remote_desktop_core::runtime {

namespace {

struct SleepState {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  bool elapsed = false;
  detail::WaiterList waiters;
};

}  // namespace

asio::awaitable<WaitStatus> sleep(std::chrono::steady_clock::duration duration,
                                  std::stop_token stop) {
  auto state = std::make_shared<SleepState>();
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  timer.async_wait([state](const boost::system::error_code& ec) {
    if (ec)
      return;
    std::lock_guard lock(*state->mutex);
    state->elapsed = true;
    state->waiters.wake_all();
  });
  auto decide = [&]() -> std::optional<bool> {
    if (state->elapsed)
      return true;
    return std::nullopt;
  };
  std::optional<bool> elapsed =
      co_await detail::wait_until<bool>(state->mutex, state->waiters, std::move(stop), decide);
  co_return elapsed ? WaitStatus::ok : WaitStatus::stopped;
}

Deadline::Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration duration)
    : state_(std::make_shared<State>()), timer_(std::move(executor), duration) {
  timer_.async_wait([state = state_](const boost::system::error_code& ec) {
    if (ec)
      return;
    state->expired.store(true);
    state->source.request_stop();
  });
}

Deadline::~Deadline() {
  timer_.cancel();
}

StopLink::StopLink(std::stop_token a, std::stop_token b) : StopLink({std::move(a), std::move(b)}) {}

StopLink::StopLink(std::initializer_list<std::stop_token> tokens) {
  links_.reserve(tokens.size());
  for (const std::stop_token& token : tokens) {
    links_.push_back(std::make_unique<std::stop_callback<Forward>>(token, Forward{&source_}));
  }
}

}  // namespace remote_desktop_core::runtime
