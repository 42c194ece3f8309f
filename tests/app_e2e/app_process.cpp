#include "tests/app_e2e/app_process.hpp"
#include "tests/support/child_output.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace remote_desktop_app::testing {
namespace {

std::string name_of(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry(*variable);
    bool changed = false;
    for (const std::string& change : changes)
      changed = changed || name_of(change) == name_of(entry);
    if (!changed)
      env.push_back(entry);
  }
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos)
      env.push_back(change);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

int status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> command,
                           const std::vector<std::string>& environment)
    : out_(std::tmpfile()), err_(std::tmpfile()) {
  if (out_ == nullptr || err_ == nullptr || command.empty())
    throw std::runtime_error("cannot prepare a child process");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(out_), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(err_), STDERR_FILENO);
  std::vector<std::string> env = child_environment(environment);
  std::vector<char*> argv = pointers(command);
  std::vector<char*> envp = pointers(env);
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
  status_ = status_of(wait_status);
  return status_;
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
