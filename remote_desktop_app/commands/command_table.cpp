#include "remote_desktop_app/commands/command_table.hpp"

#include <array>
#include <initializer_list>

namespace remote_desktop_app::commands {

namespace {

constexpr std::array<std::string_view, 16> NAMES = {
    "get_session_id", "has_password", "set_password",      "is_listening",
    "go_online",      "go_offline",   "signaling_online",  "share_screen",
    "start_viewing",  "next_frame",   "disconnect",        "send_input",
    "set_fps",        "set_quality",  "check_peer_online", "session_status",
};

std::optional<Command> first_of(std::string_view name, std::initializer_list<Command> candidates) {
  for (Command candidate : candidates) {
    if (name == command_name(candidate))
      return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string_view command_name(Command command) {
  return NAMES[static_cast<std::size_t>(command)];
}

// One length test, then at most four whole-name comparisons.
std::optional<Command> find_command(std::string_view name) {
  switch (name.size()) {
    case 7:
      return first_of(name, {Command::set_fps});
    case 9:
      return first_of(name, {Command::go_online});
    case 10:
      return first_of(name, {Command::go_offline, Command::next_frame, Command::send_input,
                             Command::disconnect});
    case 11:
      return first_of(name, {Command::set_quality});
    case 12:
      return first_of(name, {Command::has_password, Command::set_password, Command::is_listening,
                             Command::share_screen});
    case 13:
      return first_of(name, {Command::start_viewing});
    case 14:
      return first_of(name, {Command::get_session_id, Command::session_status});
    case 16:
      return first_of(name, {Command::signaling_online});
    case 17:
      return first_of(name, {Command::check_peer_online});
    default:
      return std::nullopt;
  }
}

}  // namespace remote_desktop_app::commands
