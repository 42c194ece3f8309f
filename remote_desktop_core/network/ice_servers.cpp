#include "remote_desktop_core/network/ice_servers.hpp"

#include <cstdlib>
#include <string_view>

#include "remote_desktop_core/network/utf8.hpp"

namespace remote_desktop_core::network {
namespace {

constexpr std::string_view kDefaultStunHosts[] = {"stun.l.google.com", "stun1.l.google.com"};

// An environment variable's value, or nothing when it is unset or not UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

}  // namespace

std::vector<IceServer> default_ice_servers() {
  std::vector<IceServer> servers;
  for (std::string_view host : kDefaultStunHosts) {
    servers.push_back({{"stun:" + std::string(host) + ":19302"}, std::nullopt, std::nullopt});
  }
  return servers;
}

std::vector<IceServer> ice_servers_from_env() {
  std::optional<std::string> turn_url = env_text("TURN_URL");
  if (!turn_url)
    return default_ice_servers();

  std::vector<IceServer> servers;
  if (auto colon = turn_url->find(':'); colon != std::string::npos) {
    std::string_view rest = std::string_view(*turn_url).substr(colon + 1);
    while (rest.starts_with("//"))
      rest.remove_prefix(2);
    servers.push_back({{"stun:" + std::string(rest)}, std::nullopt, std::nullopt});
  }
  servers.push_back({{*turn_url}, env_text("TURN_USER"), env_text("TURN_PASSWORD")});
  return servers;
}

RtcIceServer convert_ice_server(const IceServer& server) {
  return {server.urls, server.username.value_or(""), server.credential.value_or("")};
}

}  // namespace remote_desktop_core::network
