#pragma once

#include <string_view>

namespace remote_desktop_app::shell {

// The process's exit statuses.
inline constexpr int EXIT_WINDOW_CLOSED = 0;
inline constexpr int EXIT_IDENTITY_FAILED = 1;
inline constexpr int EXIT_PAGE_BRIDGE_MISSING = 1;
inline constexpr int EXIT_FATAL = 101;

// Ends the process at once with `status`, after flushing standard output and standard error.
// Nothing is shut down in order: running tasks and connections end with the process, and no
// destructor of a static object runs while runtime threads may still use it.
[[noreturn]] void exit_process(int status);

// Writes `line` and a line end to standard error and ends the process with EXIT_FATAL.
[[noreturn]] void exit_fatal(std::string_view line);

}  // namespace remote_desktop_app::shell
