#include "remote_desktop_app/commands/connection/frame_settings.hpp"

#include <algorithm>

#include "remote_desktop_core/connection/connection_manager.hpp"

namespace remote_desktop_app::commands::connection {

void set_fps(state::AppState& state, std::uint32_t fps) {
  state.fps.store(std::clamp(fps, remote_desktop_core::connection::MIN_FPS,
                             remote_desktop_core::connection::MAX_FPS),
                  std::memory_order_relaxed);
}

void set_quality(state::AppState& state, std::uint32_t quality) {
  state.quality.store(std::min(quality, state::MAX_QUALITY), std::memory_order_relaxed);
}

}  // namespace remote_desktop_app::commands::connection
