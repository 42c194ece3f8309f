#include "remote_desktop_app/shell/exit_status.hpp"

#include <cstdio>
#include <cstdlib>

namespace remote_desktop_app::shell {

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void exit_fatal(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  exit_process(EXIT_FATAL);
}

}  // namespace remote_desktop_app::shell
