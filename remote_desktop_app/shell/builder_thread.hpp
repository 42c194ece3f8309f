#pragma once

#include <cstddef>
#include <functional>

namespace remote_desktop_app::shell {

// The stack of the thread that builds the framework's configuration at start-up.
inline constexpr std::size_t BUILDER_STACK_SIZE = 8 * 1024 * 1024;

// Runs `work` on a new thread with a `stack_size`-byte stack and waits for it to end. A thread
// that cannot be started ends the process with EXIT_FATAL after
// "unable to create thread with 8MiB stack: ERROR" on standard error.
void run_on_builder_thread(const std::function<void()>& work,
                           std::size_t stack_size = BUILDER_STACK_SIZE);

}  // namespace remote_desktop_app::shell
