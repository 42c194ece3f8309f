#include "remote_desktop_core/network/auth_gate/auth_gate.hpp"

#include <utility>

#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/runtime/blocking.hpp"
#include "remote_desktop_core/runtime/time.hpp"

namespace remote_desktop_core::network::auth_gate {
namespace {

constexpr log::Target logger{"remote_desktop_core::network::auth_gate"};

asio::awaitable<bool> limit_reached(AuthGate& gate) {
  auto attempts = co_await gate.attempts.lock();
  co_return *attempts >= MAX_AUTH_ATTEMPTS;
}

}  // namespace

std::shared_ptr<AuthGate> create_auth_gate(std::string password_hash,
                                           std::chrono::steady_clock::duration pause_unit,
                                           PasswordVerifier verify) {
  auto gate = std::make_shared<AuthGate>();
  gate->password_hash = std::move(password_hash);
  gate->pause_unit = pause_unit;
  gate->verify = std::move(verify);
  return gate;
}

asio::awaitable<PasswordVerdict> check_password(std::shared_ptr<AuthGate> gate,
                                                std::string password) {
  const bool refused = co_await limit_reached(*gate);
  if (refused) {
    co_return PasswordVerdict{false, std::string(TOO_MANY_ATTEMPTS_TEXT)};
  }

  // The task gets its own copies: it may outlive this request when the handler is aborted.
  auto verification = [verify = gate->verify, password = std::move(password),
                       hash = gate->password_hash]() noexcept {
    try {
      return verify(password, hash);
    } catch (...) {
      return false;
    }
  };
  const bool accepted = co_await runtime::spawn_blocking(std::move(verification));

  std::uint32_t count = 0;
  std::uint32_t pause_units = 0;
  {
    auto attempts = co_await gate->attempts.lock();
    if (accepted) {
      *attempts = 0;
      logger.info("Пароль принят");
      co_return PasswordVerdict{true, {}};
    }
    pause_units = 1u << *attempts;
    count = ++*attempts;
  }
  logger.warn("Неверный пароль, попытка {}, пауза {} с", count, pause_units);

  const std::chrono::steady_clock::duration pause = gate->pause_unit * pause_units;
  co_await runtime::sleep(pause);

  const bool final_refusal = co_await limit_reached(*gate);
  gate->refusals.fetch_add(1, std::memory_order_relaxed);
  co_return PasswordVerdict{
      false, std::string(final_refusal ? TOO_MANY_ATTEMPTS_TEXT : WRONG_PASSWORD_TEXT)};
}

}  // namespace remote_desktop_core::network::auth_gate
