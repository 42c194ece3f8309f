#include "remote_desktop_app/shell/page_bridge_step.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "remote_desktop_app/shell/exit_status.hpp"
#include "remote_desktop_app/shell/ipc_bridge.hpp"

namespace remote_desktop_app::shell {

void check_page_bridge_or_exit() {
  if (const std::optional<std::string> problem = IpcBridge::extension_problem()) {
    fmt::print(stderr,
               "The page bridge cannot be loaded: {}; the program needs the web-extensions folder "
               "of its build beside it\n",
               *problem);
    exit_process(EXIT_PAGE_BRIDGE_MISSING);
  }
}

}  // namespace remote_desktop_app::shell
