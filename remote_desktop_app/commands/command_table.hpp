#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace remote_desktop_app::commands {

// The fifteen commands of the page.
enum class Command : std::uint8_t {
  get_session_id,
  has_password,
  set_password,
  is_listening,
  go_online,
  go_offline,
  signaling_online,
  share_screen,
  start_viewing,
  next_frame,
  disconnect,
  send_input,
  set_fps,
  set_quality,
  check_peer_online,
};

// The command named exactly `name` (bytes compared, case-sensitive, no trimming), or nothing.
// Allocates nothing.
std::optional<Command> find_command(std::string_view name);

std::string_view command_name(Command command);

}  // namespace remote_desktop_app::commands
