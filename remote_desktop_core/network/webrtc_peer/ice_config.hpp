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

// webrtcbin's form of an ICE server list: every "stun:" URL in list order, and every "turn:" and
// "turns:" URL as a TURN server carrying its entry's user name and credential. URLs of other
// schemes are not used.
struct IceConfig {
  std::vector<std::string> stun_servers;  // "stun://host:port" each
  // The one STUN server webrtcbin is given, since it takes one: the first of stun_servers that
  // answers, chosen when the connection is made (first_answering_stun_server); empty for none.
  std::string stun_server;
  std::vector<TurnServer> turn_servers;
  friend bool operator==(const IceConfig&, const IceConfig&) = default;
};

// The list's IceConfig, with no STUN server chosen yet.
IceConfig ice_config(const std::vector<RtcIceServer>& servers);

}  // namespace remote_desktop_core::network::webrtc_peer
