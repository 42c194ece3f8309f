#include "remote_desktop_app/commands/connection/share_preparation.hpp"

#include <utility>

namespace remote_desktop_app::commands::connection {

CommandResult<void> prepare_share_pipeline(core::connection::ConnectionManager& manager,
                                           std::uint32_t fps, const Devices& devices) {
  if (!manager.capturer) {
    auto capturer = devices.capturer();
    if (!capturer)
      return core_error_text(capturer.error());
    manager.set_capturer(std::move(*capturer));
  }
  if (!manager.encoder) {
    // Present after the step above; a null factory result would leave it empty.
    if (!manager.capturer)
      return rejection("капчурер только что задан");
    const std::uint32_t width = manager.capturer->capturer_width();
    const std::uint32_t height = manager.capturer->capturer_height();
    auto encoder = devices.encoder(width, height, SHARE_BITRATE);
    if (!encoder)
      return core_error_text(encoder.error());
    manager.set_encoder(std::move(*encoder));
  }
  if (!manager.injector) {
    auto injector = devices.injector();
    if (!injector)
      return core_error_text(injector.error());
    manager.set_injector(std::move(*injector));
  }
  manager.set_frame_rate(fps);
  return {};
}

}  // namespace remote_desktop_app::commands::connection
