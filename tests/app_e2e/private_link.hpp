#pragma once

#include <string>
#include <vector>

namespace remote_desktop_app::testing {

// Two test hosts joined by a veth pair: this process's own network namespace holds the near end
// (NEAR_ADDRESS), a named namespace created here the far end (FAR_ADDRESS). Needs root and a
// private mount of /run/netns (the test runs under `unshare -n -m`). Both namespaces have no
// other way out. The far namespace and the pair are deleted when the object goes.
class PrivateLink {
 public:
  static constexpr const char* NEAR_ADDRESS = "10.77.0.1";
  static constexpr const char* FAR_ADDRESS = "10.77.0.2";

  // Throws std::runtime_error with the failing command's output.
  PrivateLink();
  ~PrivateLink();
  PrivateLink(const PrivateLink&) = delete;
  PrivateLink& operator=(const PrivateLink&) = delete;

  // `command` run inside the far namespace.
  std::vector<std::string> in_far_namespace(std::vector<std::string> command) const;

  // Takes the far end down, as the far host's network that goes: nothing passes either way; or
  // up again.
  void set_up(bool up);
  // The same with the near end: this host's own network goes, or comes back.
  void set_near_up(bool up);

 private:
  std::string far_namespace_ = "rd-viewer";
};

}  // namespace remote_desktop_app::testing
