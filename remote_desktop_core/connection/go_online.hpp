#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/network/signaling/signaling_client.hpp"

namespace remote_desktop_core::connection {

// How long the go-online step waits for the server's "ice-config" after registering.
inline constexpr std::chrono::seconds ICE_CONFIG_TIMEOUT{5};

struct GoOnlineOptions {
  std::chrono::steady_clock::duration ice_config_timeout = ICE_CONFIG_TIMEOUT;
  // The new connection's reconnection back-off.
  network::signaling::ReconnectBackoff backoff;
};

// The go-online step: opens a new signaling connection registered as `own_id` ("XXX-XXX-XXX"),
// starts its reader task, waits up to `ice_config_timeout` for "ice-config" and adopts a
// readable list from it, then makes the new client the manager's `signaling` client, releasing
// (never closing) the previous one. The caller holds the manager's lock throughout; nothing
// here is cancellable.
//
// Fails only when the connection or the registration fails (the Network errors of
// open_and_register); the manager is then untouched. Trouble with "ice-config" (an "error"
// message, silence, an unreadable list) is logged and the step succeeds with the ICE list the
// manager already had. The reader task runs on a fresh strand of the caller's executor.
asio::awaitable<Result<void>> connect_signaling(std::string own_id, ConnectionManager& manager,
                                                GoOnlineOptions options = {});

}  // namespace remote_desktop_core::connection
