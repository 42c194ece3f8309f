#pragma once

#include <optional>
#include <string>
#include <vector>

#include "remote_desktop_core/json/value.hpp"

namespace remote_desktop_core::network {

// One ICE server: its URLs (each with its scheme, used unchanged) and, for a relay, the user
// name and credential.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// The WebRTC API's RTCIceServer: the same fields, absent texts as empty ones.
struct RtcIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  friend bool operator==(const RtcIceServer&, const RtcIceServer&) = default;
};

// The functions below are pure and reentrant: no state, no log lines, no errors.

// Two public STUN servers on port 19302, without credentials.
std::vector<IceServer> default_ice_servers();

// Reads TURN_URL, TURN_USER and TURN_PASSWORD now. TURN_URL unset (or not UTF-8): the default
// list. Set: a STUN entry at the relay's address (when TURN_URL has a colon), then the relay
// itself with whichever credentials are set.
std::vector<IceServer> ice_servers_from_env();

// The "iceServers" list of an "ice-config" payload, taken whole or not at all: nothing when the
// payload is no object, the member is missing or no array, the array is empty, or any entry is
// unreadable. An entry is an object {"urls": [text...], "username": text|null, "credential":
// text|null} (other keys skipped; a repeated key's last value counts) or an array of one to
// three of those values by position.
std::optional<std::vector<IceServer>> ice_servers_from_payload(const json::Value& payload);

// The stack's record of one entry, with its own copies of the texts.
RtcIceServer convert_ice_server(const IceServer& server);

}  // namespace remote_desktop_core::network
