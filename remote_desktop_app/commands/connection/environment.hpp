#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "remote_desktop_app/commands/connection/devices.hpp"
#include "remote_desktop_app/state.hpp"
#include "remote_desktop_core/connection/go_online.hpp"
#include "remote_desktop_core/connection/sharing_session.hpp"
#include "remote_desktop_core/connection/viewing_session.hpp"

namespace remote_desktop_app::commands::connection {

// Settings of the commands beyond the application state: the devices they create and the
// durations of the core steps they run. The defaults are the product's.
struct CommandOptions {
  Devices devices = platform_devices();
  core::connection::GoOnlineOptions go_online;
  core::connection::SharingOptions sharing;
  core::connection::ViewingOptions viewing;
};

// What every command works with besides its arguments. Shared (read-only) by the dispatcher
// and every command task it starts, so it lives as long as the last of them.
struct Environment {
  std::shared_ptr<state::AppState> state;
  // The executor of the asynchronous runtime on which commands and the tasks they start run.
  // The runtime may be created by the first call; thread-safe.
  std::function<boost::asio::any_io_executor()> runtime;
  CommandOptions options;
};

}  // namespace remote_desktop_app::commands::connection
