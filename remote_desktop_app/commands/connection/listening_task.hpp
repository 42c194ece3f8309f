#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_app/commands/connection/environment.hpp"
#include "remote_desktop_app/state.hpp"
#include "remote_desktop_core/network/signaling/signaling_client.hpp"

namespace remote_desktop_app::commands::connection {

// The listening-mode task: answers every "connect-request" read from `client` by preparing
// the devices and running the sharing flow toward its sender, one request after another, each
// with the manager locked from preparation to the flow's end; a request received before the task
// started, or one that waited longer than `options.sharing.connect_request_max_age` meanwhile,
// is left unanswered (wait_connect_request). A failed preparation or session
// is logged and the next request awaited; the task ends by itself only when the wait for a
// request fails. It never touches the application state, reports only to the log, and keeps
// its four start values (and so `client`) until it ends or is aborted.
boost::asio::awaitable<void> run_listening_mode(
    std::string password_hash, std::shared_ptr<core::network::signaling::SignalingClient> client,
    state::SharedManager manager, std::uint32_t fps, CommandOptions options);

}  // namespace remote_desktop_app::commands::connection
