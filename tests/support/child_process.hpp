#pragma once

// What the tests' child processes share: their environment, their start with the output in
// files and a control socket, their exit status and the output they have written so far.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace remote_desktop_tests {

// Our environment with `changes` applied: "NAME=value" adds or replaces NAME, a bare "NAME"
// removes it.
inline std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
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

// The null-terminated pointer array that exec takes; points into `texts`.
inline std::vector<char*> exec_pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// A wait status as a shell reports it: the exit code, or 128 plus the signal.
inline int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

struct ControlledChild {
  pid_t pid = -1;
  int control = -1;  // our end of the control socket
};

// Starts `program` with `args` and `environment`, its standard output and error in `out` and
// `err`, and the other end of a control socket on its descriptor 3. Throws when it cannot.
inline ControlledChild spawn_controlled(const std::string& program, std::vector<std::string> args,
                                        std::vector<std::string> environment, std::FILE* out,
                                        std::FILE* err) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error("socketpair failed");
  // Above every descriptor the child is given, so that no dup2 overwrites a source.
  const int child_end = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
  ::close(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(out), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_end, 3);
  args.insert(args.begin(), program);
  const std::vector<char*> argv = exec_pointers(args);
  const std::vector<char*> envp = exec_pointers(environment);
  ControlledChild child;
  const int spawned =
      posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  if (spawned != 0) {
    ::close(ends[0]);
    throw std::runtime_error("cannot start " + program);
  }
  child.control = ends[0];
  return child;
}

// All a child has written so far to `file`, its redirected output. Reads without moving the file
// offset, which the child shares.
inline std::string written_so_far(std::FILE* file) {
  std::string text;
  char buffer[4096];
  for (off_t offset = 0;;) {
    const ssize_t got = pread(fileno(file), buffer, sizeof buffer, offset);
    if (got <= 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

}  // namespace remote_desktop_tests
