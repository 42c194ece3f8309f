#include "remote_desktop_core/network/webrtc_peer/ice_config.hpp"

#include <glib.h>

#include <memory>
#include <string_view>

namespace remote_desktop_core::network::webrtc_peer {
namespace {

// The part after "scheme:", without the "//" that webrtcbin's URI form adds itself.
std::string_view after_scheme(std::string_view url, std::string_view scheme) {
  std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  }
  return rest;
}

bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() && url.starts_with(scheme) && url[scheme.size()] == ':';
}

// Everything but RFC 3986's unreserved characters is escaped, so ':' and '@' inside a user name
// or credential cannot be read as the URI's separators.
std::string percent_encode(const std::string& text) {
  std::unique_ptr<char, decltype(&g_free)> escaped(
      g_uri_escape_string(text.c_str(), nullptr, FALSE), &g_free);
  return escaped.get();
}

}  // namespace

IceConfig ice_config(const std::vector<RtcIceServer>& servers) {
  IceConfig config;
  for (const RtcIceServer& server : servers) {
    for (const std::string& url : server.urls) {
      if (has_scheme(url, "stun")) {
        config.stun_servers.push_back("stun://" + std::string(after_scheme(url, "stun")));
      } else if (has_scheme(url, "turn") || has_scheme(url, "turns")) {
        const std::string_view scheme = url.starts_with("turns:") ? "turns" : "turn";
        config.turn_servers.push_back(
            {std::string(scheme) + "://" + percent_encode(server.username) + ":" +
                 percent_encode(server.credential) + "@" + std::string(after_scheme(url, scheme)),
             url});
      }
    }
  }
  return config;
}

}  // namespace remote_desktop_core::network::webrtc_peer
