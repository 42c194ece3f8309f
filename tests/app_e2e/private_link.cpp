#include "tests/app_e2e/private_link.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/app_e2e/app_process.hpp"

namespace remote_desktop_app::testing {
namespace {

constexpr const char* kNearEnd = "rd-near";
constexpr const char* kFarEnd = "rd-far";

void ip(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"ip"};
  command.insert(command.end(), args.begin(), args.end());
  std::string errors;
  if (run_command(command, &errors) != 0) {
    std::string line;
    for (const std::string& word : command)
      line += word + " ";
    throw std::runtime_error(line + "failed: " + errors);
  }
}

}  // namespace

PrivateLink::PrivateLink() {
  const std::string& far = far_namespace_;
  ip({"netns", "add", far});
  ip({"link", "add", kNearEnd, "type", "veth", "peer", "name", kFarEnd, "netns", far});
  ip({"addr", "add", std::string(kNearAddress) + "/24", "dev", kNearEnd});
  ip({"link", "set", kNearEnd, "up"});
  ip({"-n", far, "addr", "add", std::string(kFarAddress) + "/24", "dev", kFarEnd});
  ip({"-n", far, "link", "set", kFarEnd, "up"});
  ip({"-n", far, "link", "set", "lo", "up"});
}

PrivateLink::~PrivateLink() {
  // Deleting the namespace deletes its end of the pair, and with it the near end, once the last
  // process in it has gone; the next link of the same names waits for that.
  run_command({"ip", "netns", "delete", far_namespace_});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string errors;
  while (run_command({"ip", "link", "show", kNearEnd}, &errors) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void PrivateLink::set_up(bool up) {
  ip({"-n", far_namespace_, "link", "set", kFarEnd, up ? "up" : "down"});
}

std::vector<std::string> PrivateLink::in_far_namespace(std::vector<std::string> command) const {
  command.insert(command.begin(), {"ip", "netns", "exec", far_namespace_});
  return command;
}

}  // namespace remote_desktop_app::testing
