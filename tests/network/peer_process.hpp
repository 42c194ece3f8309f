#pragma once

// A peer program started by a test or benchmark, driven through a control socket.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/network/control_socket.hpp"
#include "tests/support/child_process.hpp"

namespace remote_desktop_core::testing {

// A peer program with its control socket on descriptor 3 and its output in files. Its
// environment is ours without GST_DEBUG, as a user's would be.
class PeerProcess {
 public:
  PeerProcess(std::string path, std::vector<std::string> args)
      : out_(std::tmpfile()), err_(std::tmpfile()) {
    const remote_desktop_tests::ControlledChild child = remote_desktop_tests::spawn_controlled(
        path, std::move(args), remote_desktop_tests::child_environment({"GST_DEBUG"}), out_, err_);
    pid_ = child.pid;
    control_ = child.control;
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
      status_ = remote_desktop_tests::exit_status(status);
    }
    return status_;
  }
  // Ends the peer at once, as a crash would: nothing of it closes anything.
  void kill_now() {
    if (pid_ > 0)
      ::kill(pid_, SIGKILL);
  }
  std::string out() { return remote_desktop_tests::written_so_far(out_); }
  std::string err() { return remote_desktop_tests::written_so_far(err_); }

 private:
  std::FILE* out_;
  std::FILE* err_;
  int control_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace remote_desktop_core::testing
