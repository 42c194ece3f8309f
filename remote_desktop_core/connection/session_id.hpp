#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace remote_desktop_core::connection {

// The peer ID: nine decimal digits, 0 to 999,999,999, leading zeros allowed.
using SessionId = std::uint32_t;

inline constexpr SessionId SESSION_ID_COUNT = 1'000'000'000;

// A uniformly drawn ID from the operating system's random source. Terminates the process when
// that source cannot deliver: there is no weaker fallback.
SessionId generate_session_id();

// "XXX-XXX-XXX": id / 1,000,000, id / 1,000 mod 1,000 and id mod 1,000, each zero-padded to
// three digits. The shown and sent form of the own ID.
std::string format_session_id(SessionId id);

// The ID in `text` when exactly nine ASCII digits remain after dropping every other character
// (hyphens, blanks, digits of other scripts): "001-234-567" and "001 234 567" give 1234567.
std::optional<SessionId> parse_session_id(std::string_view text);

// Only the characters 0 to 9 of `text`, in their order. Bytes of multi-byte UTF-8 characters
// are never ASCII digits, so no digit of another script survives.
std::string collect_ascii_digits(std::string_view text);

}  // namespace remote_desktop_core::connection
