#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/runtime/async_mutex.hpp"

namespace remote_desktop_core::network::auth_gate {

namespace asio = boost::asio;

// From this many consecutive wrong passwords on, the gate refuses for good.
inline constexpr std::uint32_t MAX_AUTH_ATTEMPTS = 5;
// The n-th consecutive wrong password is answered after 2^(n-1) of these.
inline constexpr std::chrono::seconds PAUSE_UNIT{1};

// The most bytes of a viewer's messages that wait on the sharing side before its password is
// accepted; a viewer sends its password alone and waits for the verdict.
inline constexpr std::size_t PENDING_RECEIVE_BYTES = 1024 * 1024;

inline constexpr std::string_view WRONG_PASSWORD_TEXT = "Неверный пароль";
inline constexpr std::string_view TOO_MANY_ATTEMPTS_TEXT =
    "Слишком много попыток, соединение закрыто";

// Checks a password against the PHC string of the stored one; runs on the blocking pool. The
// sharing flow gives the connection layer's connection::verify_password, which this layer does
// not include.
using PasswordVerifier = std::function<bool(std::string_view password, std::string_view hash)>;

// The password gate of one sharing session, shared by the session flow and the channel message
// handler. A new gate for every session, so every session starts with a count of 0.
struct AuthGate {
  // An owned copy of the stored hash, taken when the session starts.
  std::string password_hash;
  // Consecutive wrong passwords; held only for short reads and writes, never during the
  // verification or the pause.
  runtime::AsyncMutex<std::uint32_t> attempts{0u};
  // Wrong passwords whose pause is over and whose refusal the handler sends: the sharing flow
  // tells a viewer that left after one from a viewer that left before any verdict.
  std::atomic<std::uint32_t> refusals{0u};
  // The length of one pause step: PAUSE_UNIT, shorter in tests.
  std::chrono::steady_clock::duration pause_unit = PAUSE_UNIT;
  PasswordVerifier verify;
};

// A gate with `attempts` 0 that verifies with `verify`.
std::shared_ptr<AuthGate> create_auth_gate(std::string password_hash,
                                           std::chrono::steady_clock::duration pause_unit,
                                           PasswordVerifier verify);

struct PasswordVerdict {
  bool ok = false;
  std::string text;  // empty when accepted
  friend bool operator==(const PasswordVerdict&, const PasswordVerdict&) = default;
};

// The gate's decision on one password. Refuses at once, without verifying, once the limit is
// reached; otherwise verifies on the blocking pool (a verification that throws counts as a wrong
// password) and holds a refusal back for 2^k pause units, k being the count before this one.
// Called by the handler for one message at a time. Abortable.
asio::awaitable<PasswordVerdict> check_password(std::shared_ptr<AuthGate> gate,
                                                std::string password);

}  // namespace remote_desktop_core::network::auth_gate
