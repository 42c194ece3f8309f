#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_app/commands/command_result.hpp"
#include "remote_desktop_app/commands/connection/environment.hpp"
#include "remote_desktop_app/state.hpp"

namespace remote_desktop_app::commands::connection {

inline constexpr const char* NO_PASSWORD = "Сначала задайте пароль доступа";

// The go-online step (connect_signaling) on the locked manager, as every command that connects
// runs it. A signaling URL that no connection could use is refused before anything is tried,
// in the words of the start-up warning, which name SIGNALING_URL and what is wrong with it; a
// failed step is answered with its error's text.
boost::asio::awaitable<CommandResult<void>> go_online_step(
    const Environment& env, remote_desktop_core::connection::ConnectionManager& manager,
    std::string own_id);

// Brings up the manager's signaling client when it has none (reusing the one it holds
// otherwise), subscribes to that client's online status and starts a new listening task in
// place of the old one, which is aborted. Answers "Online". Without a stored password nothing
// is contacted or changed; a failed go-online step leaves the listening task and the status
// receiver as they were.
boost::asio::awaitable<CommandResult<std::string>> go_online(const Environment& env);

// Aborts the listening task, if any. The signaling connection and the status receiver stay.
boost::asio::awaitable<CommandResult<void>> go_offline(state::AppState& state);

// Whether a listening task is stored and has not finished. Does not wait for the task.
boost::asio::awaitable<CommandResult<bool>> is_listening(state::AppState& state);

// The current online status of the client that the latest successful go_online subscribed to;
// false before any.
boost::asio::awaitable<CommandResult<bool>> signaling_online(state::AppState& state);

}  // namespace remote_desktop_app::commands::connection
