#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace remote_desktop_app::shell {

// Which of the framework's own (plugin) commands a window may call, for content served from the
// application's own page only: a page from any other origin is granted nothing. The
// application's commands stand outside it.
struct Capability {
  std::string window;
  // Granted plugin commands by full name ("plugin:store|get").
  std::vector<std::string> commands;

  bool allows(std::string_view command, bool own_content) const;
};

}  // namespace remote_desktop_app::shell
