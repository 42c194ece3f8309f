#include "remote_desktop_app/shell/capability.hpp"

#include <algorithm>

namespace remote_desktop_app::shell {

bool Capability::allows(std::string_view command, bool own_content) const {
  return own_content && std::find(commands.begin(), commands.end(), command) != commands.end();
}

}  // namespace remote_desktop_app::shell
