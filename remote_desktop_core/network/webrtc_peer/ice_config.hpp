#pragma once

#include <string>
#include <vector>

#include "remote_desktop_core/network/ice_servers.hpp"

namespace remote_desktop_core::network::webrtc_peer {

// A TURN server as webrtcbin takes it: one URI with the credentials inside.
struct TurnServer {
  std::string uri;  // "turn://user:credential@host:port", user and credential percent-encoded
  std::string url;  // the URL as listed, without credentials: what error texts may show
  friend bool operator==(const TurnServer&, const TurnServer&) = default;
};

// webrtcbin's form of an ICE server list. It takes a single STUN server, so the first "stun:"
// URL of the list wins; every "turn:" and "turns:" URL becomes a TURN server carrying its entry's
// user name and credential. URLs of other schemes are not used.
struct IceConfig {
  std::string stun_server;  // "stun://host:port", empty for none
  std::vector<TurnServer> turn_servers;
  friend bool operator==(const IceConfig&, const IceConfig&) = default;
};

IceConfig ice_config(const std::vector<RtcIceServer>& servers);

}  // namespace remote_desktop_core::network::webrtc_peer
