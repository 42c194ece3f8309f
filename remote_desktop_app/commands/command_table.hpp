#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace remote_desktop_app::commands {

// The commands of the page: the fifteen of the IPC layer and session_status, which tells the
// page how the latest session stands.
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
  session_status,
};

// The command named exactly `name` (bytes compared, case-sensitive, no trimming), or nothing.
// Allocates nothing.
std::optional<Command> find_command(std::string_view name);

std::string_view command_name(Command command);

}  // namespace remote_desktop_app::commands
