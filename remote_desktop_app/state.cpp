#include "remote_desktop_app/state.hpp"

#include <utility>

namespace remote_desktop_app::state {

// The signal is shared before the manager moves into its mutex, so both name the same one.
AppState::AppState(connection::ConnectionManager manager, connection::Identity loaded)
    : cancel_signal(manager.cancel), identity(std::move(loaded)) {
  connection_manager = connection::share_connection_manager(std::move(manager));
}

}  // namespace remote_desktop_app::state
