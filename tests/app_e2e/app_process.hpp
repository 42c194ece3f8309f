#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace remote_desktop_app::testing {

// A program in a child process, its standard output and error in files. `environment` holds
// "NAME=value" to set and "NAME" to remove from the test's own environment. The child is killed
// when the object goes without having seen it exit. For the test's own thread.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> command, const std::vector<std::string>& environment);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status (128 + signal when killed), or nothing when it has not ended by `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // Ends the program at once, as a crash would.
  void kill_now();
  pid_t pid() const { return pid_; }

  std::string output() const;
  std::string errors() const;

 private:
  std::FILE* out_;
  std::FILE* err_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// Runs `command` to its end; its exit status, with its standard error appended to `errors`.
int run_command(const std::vector<std::string>& command, std::string* errors = nullptr,
                const std::vector<std::string>& environment = {});

}  // namespace remote_desktop_app::testing
