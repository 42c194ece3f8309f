#include "remote_desktop_core/network/auth_gate/auth_state.hpp"

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/runtime/time.hpp"

namespace remote_desktop_core::network::auth_gate {

using error::CoreError;
using error::Result;

asio::awaitable<std::optional<Result<void>>> auth_gate_wait(
    AuthStateReceiver receiver, std::chrono::steady_clock::duration limit, std::stop_token stop) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline deadline(executor, limit);
  runtime::StopLink either(deadline.token(), stop);
  for (;;) {
    // The cell first, the clock second: a verdict that is there counts even after the limit.
    const AuthState state = receiver.borrow();
    if (std::holds_alternative<AuthState::Authorized>(state.value)) {
      co_return Result<void>{};
    }
    if (const auto* rejected = std::get_if<AuthState::Rejected>(&state.value)) {
      co_return Result<void>{CoreError::auth(rejected->reason)};
    }
    std::stop_token token = either.token();
    const runtime::WaitStatus status = co_await receiver.changed(std::move(token));
    if (status == runtime::WaitStatus::ok) {
      continue;
    }
    if (status == runtime::WaitStatus::closed) {
      co_return Result<void>{CoreError::auth("Соединение закрыто до авторизации")};
    }
    if (stop.stop_requested()) {
      co_return std::nullopt;
    }
    co_return Result<void>{CoreError::auth("Авторизация не завершилась вовремя")};
  }
}

}  // namespace remote_desktop_core::network::auth_gate
