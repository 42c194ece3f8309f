#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace remote_desktop_core::network::webrtc_peer {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds STUN_PROBE_TIMEOUT{1500};

// webrtcbin takes a single STUN server, so the peer creation asks all of the list which one
// answers and gives it that one. Every server of `servers` ("stun://host[:port]", port 3478 when
// none is given) is sent a Binding request at once, each name looked up on the runtime's
// blocking pool, the requests repeated every 250 ms; the first server whose response arrives
// from the address it was asked at wins (a response from anywhere else is ignored), as
// "stun://address:port" of the IPv4 address that answered, so that webrtcbin needs no
// second look-up. Nothing when none answers within `timeout`, and at once for an empty list: a
// server that is down, or a name that does not resolve, holds nothing up beyond the time-out.
// Abortable.
asio::awaitable<std::optional<std::string>> first_answering_stun_server(
    std::vector<std::string> servers,
    std::chrono::steady_clock::duration timeout = STUN_PROBE_TIMEOUT);

}  // namespace remote_desktop_core::network::webrtc_peer
