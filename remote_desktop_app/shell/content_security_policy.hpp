#pragma once

#include <span>
#include <string>
#include <string_view>

namespace remote_desktop_app::shell {

// The page's policy as the application declares it.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src 'self' ws: wss: http: https:;";

// The policy served with documents: `policy` with the script hashes appended to the sources of
// its script-src directive, everything else as written. A policy without script-src is returned
// unchanged: its scripts fall back to default-src, and hashes would only widen what it allows.
std::string complete_policy(std::string_view policy, std::span<const std::string_view> hashes);

}  // namespace remote_desktop_app::shell
