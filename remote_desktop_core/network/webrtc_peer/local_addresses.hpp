#pragma once

#include <string>
#include <vector>

namespace remote_desktop_core::network::webrtc_peer {

// The host addresses a connection gathers its candidates on when no addresses are given: every
// address of an interface that is up, as text, but loopback ones (libnice leaves them out too) and
// IPv6 link-local ones, which a peer cannot reach through a description's candidate (it names no
// interface) and which only add candidates to gather and to check. Empty when there is none, or
// when the interfaces cannot be listed.
std::vector<std::string> usable_local_addresses();

}  // namespace remote_desktop_core::network::webrtc_peer
