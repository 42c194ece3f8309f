#include "tests/app_e2e/private_link.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/app_e2e/app_process.hpp"

namespace remote_desktop_app::testing {
namespace {

constexpr const char* NEAR_END = "rd-near";
constexpr const char* FAR_END = "rd-far";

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
  ip({"link", "add", NEAR_END, "type", "veth", "peer", "name", FAR_END, "netns", far});
  ip({"addr", "add", std::string(NEAR_ADDRESS) + "/24", "dev", NEAR_END});
  ip({"link", "set", NEAR_END, "up"});
  ip({"-n", far, "addr", "add", std::string(FAR_ADDRESS) + "/24", "dev", FAR_END});
  ip({"-n", far, "link", "set", FAR_END, "up"});
  ip({"-n", far, "link", "set", "lo", "up"});
}

PrivateLink::~PrivateLink() {
  // Deleting the namespace deletes its end of the pair, and with it the near end, once the last
  // process in it has gone; the next link of the same names waits for that.
  run_command({"ip", "netns", "delete", far_namespace_});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string errors;
  while (run_command({"ip", "link", "show", NEAR_END}, &errors) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void PrivateLink::set_up(bool up) {
  ip({"-n", far_namespace_, "link", "set", FAR_END, up ? "up" : "down"});
}

void PrivateLink::set_near_up(bool up) {
  ip({"link", "set", NEAR_END, up ? "up" : "down"});
}

std::vector<std::string> PrivateLink::in_far_namespace(std::vector<std::string> command) const {
  command.insert(command.begin(), {"ip", "netns", "exec", far_namespace_});
  return command;
}

}  // namespace remote_desktop_app::testing
