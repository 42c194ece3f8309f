#pragma once

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_app/commands/command_result.hpp"
#include "remote_desktop_app/state.hpp"
#include "remote_desktop_core/input/input_event.hpp"
#include "remote_desktop_core/json/value.hpp"

namespace remote_desktop_app::commands::connection {

// Ends whatever session runs, either side: fires the cancellation signal before asking for
// any lock (so a set-up waiting for the peer lets go of the manager), ends the manager's
// session, aborts the viewer's decode task and drops its frame view. Listening mode and the
// signaling connection stay. Never fails.
boost::asio::awaitable<CommandResult<void>> disconnect(state::AppState& state);

// Sends one input event to the peer of the stored session, with the manager locked across the
// awaited send. Refusals: the Connection error "Нет активной сессии", the Network error
// "Failed to send input: {}".
boost::asio::awaitable<CommandResult<void>> send_input(
    state::AppState& state, remote_desktop_core::input::InputEvent event);

// The latest session the manager stored, for the page to follow it without being told:
// null before the first, else {"id": number, "role": "viewing" | "sharing", "peerId": text,
// "active": boolean, "end": null while active, else "here" (ended on this side), "closed" (the
// peer closed it), "lost" (the peer went silent) or "failed" (the stack failed it),
// "detail": the stack's words for the end, or ""}. Never refused; takes no lock.
boost::asio::awaitable<CommandResult<remote_desktop_core::json::Value>> session_status(
    state::AppState& state);

}  // namespace remote_desktop_app::commands::connection
