#include "tests/e2e/driver_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tests/network/control_socket.hpp"
#include "tests/support/child_output.hpp"

extern char** environ;

namespace remote_desktop_core::e2e {
namespace {

std::string variable_name(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

DriverProcess::DriverProcess(const std::string& program, std::vector<std::string> args,
                             std::vector<std::string> environment)
    : out_(std::tmpfile()), err_(std::tmpfile()) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error("socketpair failed");
  control_ = ends[0];
  // Above every descriptor the child is given, so that no dup2 overwrites a source.
  const int child_end = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
  ::close(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(out_), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(err_), STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_end, 3);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> kept;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string entry(*variable);
    bool replaced = false;
    for (const std::string& added : environment)
      replaced = replaced || variable_name(added) == variable_name(entry);
    if (!replaced)
      kept.push_back(entry);
  }
  kept.insert(kept.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& entry : kept)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int spawned =
      posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  if (spawned != 0) {
    ::close(control_);
    throw std::runtime_error("cannot start " + program);
  }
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
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
