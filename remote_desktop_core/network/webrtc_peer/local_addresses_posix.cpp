#include "remote_desktop_core/network/webrtc_peer/local_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace remote_desktop_core::network::webrtc_peer {
namespace {

using Interfaces = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

// The address as text; empty for one that gives no usable candidate.
std::string usable(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const in_addr& v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    if ((ntohl(v4.s_addr) >> 24) == 127)
      return {};
    return inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr ? text : "";
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_V4MAPPED(&v6) ||
        IN6_IS_ADDR_UNSPECIFIED(&v6))
      return {};
    return inet_ntop(AF_INET6, &v6, text, sizeof text) != nullptr ? text : "";
  }
  return {};
}

}  // namespace

std::vector<std::string> usable_local_addresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0)
    return {};
  const Interfaces interfaces(raw, &freeifaddrs);
  std::vector<std::string> addresses;
  for (const ifaddrs* entry = interfaces.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
        (entry->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    std::string text = usable(entry->ifa_addr);
    if (!text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end())
      addresses.push_back(std::move(text));
  }
  return addresses;
}

}  // namespace remote_desktop_core::network::webrtc_peer
