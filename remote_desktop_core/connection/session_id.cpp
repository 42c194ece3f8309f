#include "remote_desktop_core/connection/session_id.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "remote_desktop_core/connection/os_random.hpp"

namespace remote_desktop_core::connection {

SessionId generate_session_id() {
  // Rejection sampling: 4,000,000,000 is the largest multiple of the range below 2^32, so the
  // values kept map onto the range uniformly.
  constexpr std::uint32_t LIMIT = 4 * SESSION_ID_COUNT;
  while (true) {
    std::array<std::uint8_t, 4> bytes{};
    if (const auto ec = fill_os_random(bytes)) {
      std::fprintf(stderr, "operating-system random source failed: %s\n", ec.message().c_str());
      std::abort();
    }
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), bytes.size());
    if (value < LIMIT)
      return value % SESSION_ID_COUNT;
  }
}

std::string format_session_id(SessionId id) {
  return fmt::format("{:03}-{:03}-{:03}", id / 1'000'000, id / 1'000 % 1'000, id % 1'000);
}

std::optional<SessionId> parse_session_id(std::string_view text) {
  const std::string digits = collect_ascii_digits(text);
  if (digits.size() != 9)
    return std::nullopt;
  SessionId id = 0;
  for (const char d : digits)
    id = id * 10 + static_cast<SessionId>(d - '0');
  return id;
}

std::string collect_ascii_digits(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9')
      digits.push_back(c);
  }
  return digits;
}

}  // namespace remote_desktop_core::connection
