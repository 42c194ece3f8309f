#pragma once

// How the test programs that stand in for an instance go online: the flags that name the
// signaling server, the peer ID and the addresses the ICE agent may use, and the go-online step
// they lead to.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/connection/go_online.hpp"
#include "remote_desktop_core/error/core_error.hpp"

namespace remote_desktop_core::e2e {

struct OnlineFlags {
  std::string signaling_url{};
  std::string id{};
  std::vector<std::string> local_addresses{};
  std::chrono::milliseconds ice_config_timeout{};

  // Reads `key` into these flags; false when it is none of theirs.
  bool take(const std::string& key, const std::string& value) {
    if (key == "--signaling") {
      signaling_url = value;
    } else if (key == "--id") {
      id = value;
    } else if (key == "--local-address") {
      local_addresses.push_back(value);
    } else if (key == "--ice-config-timeout-ms") {
      ice_config_timeout = std::chrono::milliseconds(std::stoll(value));
    } else {
      return false;
    }
    return true;
  }

  bool complete() const { return !signaling_url.empty() && !id.empty(); }

  // A manager for the named server, to be taken online with `go_online`.
  connection::ConnectionManager manager() const {
    return connection::create_connection_manager(signaling_url);
  }

  boost::asio::awaitable<error::Result<void>> go_online(
      connection::ConnectionManager& manager) const {
    connection::GoOnlineOptions options;
    options.ice_config_timeout = ice_config_timeout;
    co_return co_await connection::connect_signaling(id, manager, options);
  }
};

}  // namespace remote_desktop_core::e2e
