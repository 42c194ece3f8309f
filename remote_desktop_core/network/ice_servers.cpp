#include "remote_desktop_core/network/ice_servers.hpp"

#include <cstdlib>
#include <string_view>

#include "remote_desktop_core/unicode/utf8.hpp"

namespace remote_desktop_core::network {
namespace {

constexpr std::string_view DEFAULT_STUN_HOSTS[] = {"stun.l.google.com", "stun1.l.google.com"};

// An environment variable's value, or nothing when it is unset or not UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !unicode::is_valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

// A text field of an entry: absent for null, nothing (unreadable) for any other kind.
bool read_optional_text(const json::Value* value, std::optional<std::string>& out) {
  if (value == nullptr || value->is_null())
    return true;
  const std::string* text = value->if_string();
  if (text == nullptr)
    return false;
  out = *text;
  return true;
}

std::optional<IceServer> read_entry(const json::Value& entry) {
  const json::Value* urls = nullptr;
  const json::Value* username = nullptr;
  const json::Value* credential = nullptr;
  if (const json::Object* object = entry.if_object()) {
    urls = object->find_last("urls");
    username = object->find_last("username");
    credential = object->find_last("credential");
  } else if (const json::Array* array = entry.if_array()) {
    if (array->empty() || array->size() > 3)
      return std::nullopt;
    urls = &(*array)[0];
    if (array->size() > 1)
      username = &(*array)[1];
    if (array->size() > 2)
      credential = &(*array)[2];
  } else {
    return std::nullopt;
  }

  IceServer server;
  const json::Array* url_list = urls ? urls->if_array() : nullptr;
  if (url_list == nullptr)
    return std::nullopt;
  for (const json::Value& url : *url_list) {
    const std::string* text = url.if_string();
    if (text == nullptr)
      return std::nullopt;
    server.urls.push_back(*text);
  }
  if (!read_optional_text(username, server.username) ||
      !read_optional_text(credential, server.credential)) {
    return std::nullopt;
  }
  return server;
}

}  // namespace

std::vector<IceServer> default_ice_servers() {
  std::vector<IceServer> servers;
  for (std::string_view host : DEFAULT_STUN_HOSTS) {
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

std::optional<std::vector<IceServer>> ice_servers_from_payload(const json::Value& payload) {
  const json::Object* object = payload.if_object();
  const json::Value* list = object ? object->find_last("iceServers") : nullptr;
  const json::Array* entries = list ? list->if_array() : nullptr;
  if (entries == nullptr || entries->empty())
    return std::nullopt;

  std::vector<IceServer> servers;
  servers.reserve(entries->size());
  for (const json::Value& entry : *entries) {
    std::optional<IceServer> server = read_entry(entry);
    if (!server)
      return std::nullopt;
    servers.push_back(std::move(*server));
  }
  return servers;
}

RtcIceServer convert_ice_server(const IceServer& server) {
  return {server.urls, server.username.value_or(""), server.credential.value_or("")};
}

}  // namespace remote_desktop_core::network
