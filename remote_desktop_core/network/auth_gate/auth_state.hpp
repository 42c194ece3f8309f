#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/runtime/watch.hpp"

namespace remote_desktop_core::network::auth_gate {

namespace asio = boost::asio;

// The verdict on the viewer's password in one session. The channel message handler is the only
// writer; the session flow reads it through auth_gate_wait. The sharing side records only its
// final refusal, the viewing side every refusal the peer sends.
struct AuthState {
  struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  struct Authorized {
    friend bool operator==(const Authorized&, const Authorized&) = default;
  };
  struct Rejected {
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };

  std::variant<Pending, Authorized, Rejected> value;
  friend bool operator==(const AuthState&, const AuthState&) = default;
};

using AuthStateSender = runtime::WatchSender<AuthState>;
using AuthStateReceiver = runtime::WatchReceiver<AuthState>;

// The verdict wait of both session flows.
inline constexpr std::chrono::seconds AUTH_WAIT_TIMEOUT{60};

// Waits until the cell holds a verdict. Success for Authorized; Auth errors: the refusal's
// reason for Rejected, "Соединение закрыто до авторизации" when the handler went away without
// a verdict, "Авторизация не завершилась вовремя" when `limit` passed first. A verdict already in
// the cell is taken whatever the limit. Nothing (nullopt) when `stop` was stopped first, which
// is how run_cancellable reaches it. Abortable.
asio::awaitable<std::optional<error::Result<void>>> auth_gate_wait(
    AuthStateReceiver receiver, std::chrono::steady_clock::duration limit = AUTH_WAIT_TIMEOUT,
    std::stop_token stop = {});

}  // namespace remote_desktop_core::network::auth_gate
