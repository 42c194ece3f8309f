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

std::unique_ptr<remote_desktop_core::decode::JpegEncoder> AppState::take_jpeg_encoder() {
  {
    const std::lock_guard lock(jpeg_encoder_mutex_);
    if (jpeg_encoder_)
      return std::move(jpeg_encoder_);
  }
  return std::make_unique<remote_desktop_core::decode::JpegEncoder>();
}

void AppState::give_back_jpeg_encoder(
    std::unique_ptr<remote_desktop_core::decode::JpegEncoder> encoder) {
  std::unique_ptr<remote_desktop_core::decode::JpegEncoder> other;  // freed after the lock
  const std::lock_guard lock(jpeg_encoder_mutex_);
  other = std::exchange(jpeg_encoder_, std::move(encoder));
}

}  // namespace remote_desktop_app::state
