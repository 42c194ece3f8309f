#pragma once

#include <optional>
#include <string>
#include <vector>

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

}  // namespace remote_desktop_core::network
