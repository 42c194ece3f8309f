#pragma once

#include <cstdint>

#include "remote_desktop_app/commands/command_result.hpp"
#include "remote_desktop_app/commands/connection/devices.hpp"
#include "remote_desktop_core/connection/connection_manager.hpp"

namespace remote_desktop_app::commands::connection {

// The target bitrate of every sharing session's encoder, in bit/s.
inline constexpr std::uint32_t SHARE_BITRATE = 2'000'000;

// Fills the manager's empty capturer, encoder and injector slots (in this order; the encoder
// takes the size of the capturer held at that moment) and then applies `fps`, clamped to
// 10..60. Objects already there stay; nothing is undone when a later step fails. Runs inline
// on the caller, which holds the manager's lock. Refusals are the core error's text.
CommandResult<void> prepare_share_pipeline(core::connection::ConnectionManager& manager,
                                           std::uint32_t fps, const Devices& devices);

}  // namespace remote_desktop_app::commands::connection
