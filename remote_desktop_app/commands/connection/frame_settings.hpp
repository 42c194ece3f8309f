#pragma once

#include <cstdint>

#include "remote_desktop_app/state.hpp"

namespace remote_desktop_app::commands::connection {

// Both run inside the dispatcher's call: one relaxed atomic store each, no lock.

// Stores the frame rate for the next go_online and share_screen, clamped to 10..60.
void set_fps(state::AppState& state, std::uint32_t fps);

// Stores the JPEG quality level of next_frame, at most 2.
void set_quality(state::AppState& state, std::uint32_t quality);

}  // namespace remote_desktop_app::commands::connection
