#include "tests/e2e/driver_process.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "tests/network/control_socket.hpp"
#include "tests/support/child_process.hpp"

namespace remote_desktop_core::e2e {

DriverProcess::DriverProcess(const std::string& program, std::vector<std::string> args,
                             std::vector<std::string> environment)
    : out_(std::tmpfile()), err_(std::tmpfile()) {
  const remote_desktop_tests::ControlledChild child = remote_desktop_tests::spawn_controlled(
      program, std::move(args), remote_desktop_tests::child_environment(environment), out_, err_);
  pid_ = child.pid;
  control_ = child.control;
  reader_ = std::thread([this] { read_replies(); });
}

DriverProcess::~DriverProcess() {
  finish();
  std::fclose(out_);
  std::fclose(err_);
}

void DriverProcess::read_replies() {
  while (std::optional<std::string> message = testing::read_message(control_)) {
    std::lock_guard lock(mutex_);
    if (message->starts_with("event ")) {
      reports_.push_back(message->substr(6));
    } else {
      std::istringstream in(*message);
      int tag = 0;
      std::string verdict;
      in >> tag >> verdict;
      std::string text;
      std::getline(in >> std::ws, text);
      replies_[tag] = Reply{verdict == "ok", text};
    }
    changed_.notify_all();
  }
}

int DriverProcess::send(const std::string& request) {
  int tag = 0;
  {
    std::lock_guard lock(mutex_);
    tag = next_tag_++;
  }
  testing::write_message(control_, std::to_string(tag) + " " + request);
  return tag;
}

std::optional<DriverProcess::Reply> DriverProcess::wait_reply(int tag,
                                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return replies_.contains(tag); }))
    return std::nullopt;
  return replies_[tag];
}

DriverProcess::Reply DriverProcess::call(const std::string& request,
                                         std::chrono::milliseconds timeout) {
  return wait_reply(send(request), timeout).value_or(Reply{false, "no reply"});
}

std::optional<std::string> DriverProcess::wait_report(const std::string& prefix, std::size_t skip,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = skip; i < reports_.size(); ++i) {
      if (reports_[i].starts_with(prefix)) {
        found = reports_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::size_t DriverProcess::report_count() {
  std::lock_guard lock(mutex_);
  return reports_.size();
}

std::map<std::string, long long> DriverProcess::stats() {
  std::map<std::string, long long> fields;
  const Reply reply = call("stats");
  std::istringstream in(reply.text);
  for (std::string field; in >> field;) {
    const auto equals = field.find('=');
    if (equals != std::string::npos)
      fields[field.substr(0, equals)] = std::stoll(field.substr(equals + 1));
  }
  return fields;
}

std::string DriverProcess::log() const {
  return remote_desktop_tests::written_so_far(out_);
}

std::string DriverProcess::errors() const {
  return remote_desktop_tests::written_so_far(err_);
}

int DriverProcess::finish() {
  if (control_ >= 0) {
    ::shutdown(control_, SHUT_WR);
  }
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = remote_desktop_tests::exit_status(status);
  }
  if (reader_.joinable())
    reader_.join();
  if (control_ >= 0) {
    ::close(control_);
    control_ = -1;
  }
  return status_;
}

}  // namespace remote_desktop_core::e2e
