#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_app/commands/command_result.hpp"
#include "remote_desktop_app/state.hpp"

namespace remote_desktop_app::commands::connection {

// What the network commands need of the identity, read under its lock.
struct OwnIdentity {
  std::string peer_id;  // "XXX-XXX-XXX"
  std::optional<std::string> password_hash;
};
boost::asio::awaitable<OwnIdentity> read_own_identity(state::AppState& state);

// The own peer ID as "XXX-XXX-XXX".
boost::asio::awaitable<CommandResult<std::string>> get_session_id(state::AppState& state);

// Whether an access password is stored.
boost::asio::awaitable<CommandResult<bool>> has_password(state::AppState& state);

// Hashes and stores a new access password (at least six characters), replacing any stored one
// without asking for it, and saves the identity file. Holds the identity lock across the hash
// and the file work, inline on the calling worker. Refusals are the core error's text; after a
// failed save the new hash is kept in memory.
boost::asio::awaitable<CommandResult<void>> set_password(state::AppState& state,
                                                         std::string password);

}  // namespace remote_desktop_app::commands::connection
