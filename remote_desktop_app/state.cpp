#include "remote_desktop_app/state.hpp"

#include <utility>

namespace remote_desktop_app::state {

// The signal and the reports are shared before the manager moves into its mutex, so both name
// the same ones.
AppState::AppState(connection::ConnectionManager manager, connection::Identity loaded)
    : cancel_signal(manager.cancel),
      identity(std::move(loaded)),
      session_reports(manager.session_reports.subscribe()) {
  connection_manager = connection::share_connection_manager(std::move(manager));
}

}  // namespace remote_desktop_app::state
