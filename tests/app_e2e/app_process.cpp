#include "tests/app_e2e/app_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/child_process.hpp"

namespace remote_desktop_app::testing {

ChildProcess::ChildProcess(std::vector<std::string> command,
                           const std::vector<std::string>& environment)
    : out_(std::tmpfile()), err_(std::tmpfile()) {
  if (out_ == nullptr || err_ == nullptr || command.empty())
    throw std::runtime_error("cannot prepare a child process");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(out_), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(err_), STDERR_FILENO);
  std::vector<std::string> env = remote_desktop_tests::child_environment(environment);
  std::vector<char*> argv = remote_desktop_tests::exec_pointers(command);
  std::vector<char*> envp = remote_desktop_tests::exec_pointers(env);
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    throw std::runtime_error("cannot start " + command[0]);
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pidfd_ >= 0)
    close(pidfd_);
  std::fclose(out_);
  std::fclose(err_);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_)
    return status_;
  pollfd fd{pidfd_, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(timeout.count())) != 1)
    return std::nullopt;
  int wait_status = 0;
  if (waitpid(pid_, &wait_status, 0) != pid_)
    return std::nullopt;
  status_ = remote_desktop_tests::exit_status(wait_status);
  return status_;
}

void ChildProcess::kill_now() {
  if (!status_)
    kill(pid_, SIGKILL);
}

std::string ChildProcess::output() const {
  return remote_desktop_tests::written_so_far(out_);
}

std::string ChildProcess::errors() const {
  return remote_desktop_tests::written_so_far(err_);
}

int run_command(const std::vector<std::string>& command, std::string* errors,
                const std::vector<std::string>& environment) {
  ChildProcess child(command, environment);
  const std::optional<int> status = child.wait_exit(std::chrono::seconds(20));
  if (errors != nullptr)
    *errors += child.errors();
  return status.value_or(-1);
}

}  // namespace remote_desktop_app::testing
