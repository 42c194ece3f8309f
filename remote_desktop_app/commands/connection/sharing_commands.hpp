#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_app/commands/command_result.hpp"
#include "remote_desktop_app/commands/connection/environment.hpp"

namespace remote_desktop_app::commands::connection {

// Shares the local screen with `peer_id` (used exactly as sent) at once: prepares the devices,
// opens a fresh signaling connection, offers to the peer and waits for its answer and password,
// all with the manager locked. Answers "Sharing" once the session streams. Needs a stored
// access password ("Сначала задайте пароль доступа", checked after the preparation). Nothing
// is undone on failure.
boost::asio::awaitable<CommandResult<std::string>> share_screen(const Environment& env,
                                                                std::string peer_id);

}  // namespace remote_desktop_app::commands::connection
