#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_app/commands/command_result.hpp"

namespace remote_desktop_app::commands::connection {

// Not provided yet: logs that at error level and answers false for any peer ID. Contacts
// nothing and touches no state.
boost::asio::awaitable<CommandResult<bool>> check_peer_online(std::string peer_id);

}  // namespace remote_desktop_app::commands::connection
