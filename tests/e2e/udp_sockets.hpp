#pragma once

#include <fstream>
#include <string>

namespace remote_desktop_core::e2e {

// The UDP sockets open in this network namespace: in the tests' private namespace, the host
// candidates of the ICE agents that are alive.
inline int udp_sockets() {
  int count = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line))
      ++count;
  }
  return count;
}

}  // namespace remote_desktop_core::e2e
