#pragma once

// A peer program started by a test or benchmark, driven through a control socket.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/network/control_socket.hpp"

extern char** environ;

namespace remote_desktop_core::testing {

inline std::string contents(std::FILE* file) {
  std::string text;
  std::fflush(file);
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    text.push_back(static_cast<char>(c));
  }
  return text;
}

// A peer program with its control socket on descriptor 3 and its output in files. Its
// environment is ours without GST_DEBUG, as a user's would be.
class PeerProcess {
 public:
  PeerProcess(std::string path, std::vector<std::string> args)
      : out_(std::tmpfile()), err_(std::tmpfile()) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    control_ = ends[0];
    // Above every descriptor the child is given, so that no dup2 overwrites a source.
    const int peer_end = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out_), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(err_), STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, peer_end, 3);
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::strncmp(*variable, "GST_DEBUG=", 10) != 0) {
        envp.push_back(*variable);
      }
    }
    envp.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(peer_end);
    if (spawned != 0) {
      throw std::runtime_error("cannot start " + path);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    finish();
    std::fclose(out_);
    std::fclose(err_);
  }

  void send(const std::string& message) { write_message(control_, message); }
  std::string next() { return read_message(control_).value_or("(control socket closed)"); }

  // Closes the control socket, which ends the peer, and waits for its exit status.
  int finish() {
    if (control_ >= 0) {
      ::close(control_);
      control_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }
  std::string out() { return contents(out_); }
  std::string err() { return contents(err_); }

 private:
  std::FILE* out_;
  std::FILE* err_;
  int control_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace remote_desktop_core::testing
