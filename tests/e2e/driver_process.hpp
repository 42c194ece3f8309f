#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deadline.hpp"

namespace remote_desktop_core::e2e {

// A session driver in a child process, with its control socket and its output in files. The
// child's environment is ours with `environment` entries ("NAME=value") added or replacing ours.
// Requests are tagged, so several may be pending at once; replies and reports are collected by
// a reader thread. For the test's own thread.
class DriverProcess {
 public:
  struct Reply {
    bool ok = false;
    std::string text;
  };

  DriverProcess(const std::string& program, std::vector<std::string> args,
                std::vector<std::string> environment);
  ~DriverProcess();
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // Sends a request; returns its tag.
  int send(const std::string& request);
  // The reply to `tag`, waiting up to `timeout`; nothing on time-out.
  std::optional<Reply> wait_reply(int tag, std::chrono::milliseconds timeout);
  // send() and wait_reply(); a missing reply counts as an error "no reply".
  Reply call(const std::string& request,
             std::chrono::milliseconds timeout = remote_desktop_tests::EVENT_DEADLINE);
  // The first report after the `skip` first ones that starts with `prefix`, waiting up to
  // `timeout`; nothing on time-out.
  std::optional<std::string> wait_report(const std::string& prefix, std::size_t skip,
                                         std::chrono::milliseconds timeout);
  std::size_t report_count();

  // The `key=value` fields of the stats request.
  std::map<std::string, long long> stats();

  // Everything the driver has written to standard output so far.
  std::string log() const;
  std::string errors() const;
  // Closes the control socket, which ends the driver, and waits for its exit status.
  int finish();

 private:
  void read_replies();

  std::FILE* out_;
  std::FILE* err_;
  int control_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  int next_tag_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Reply> replies_;
  std::vector<std::string> reports_;
  std::thread reader_;
};

}  // namespace remote_desktop_core::e2e
