#include "tests/support/stun_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stun/stunagent.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace remote_desktop_core::test {

StunServer::StunServer(Mode mode, std::string mapped_address, std::string address)
    : mode_(mode), mapped_address_(std::move(mapped_address)), address_(std::move(address)) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  elsewhere_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  stop_ = eventfd(0, EFD_CLOEXEC);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  sockaddr_in other = bound;
  socklen_t length = sizeof bound;
  if (socket_ < 0 || elsewhere_ < 0 || stop_ < 0 ||
      inet_pton(AF_INET, address_.c_str(), &bound.sin_addr) != 1 ||
      inet_pton(AF_INET, address_.c_str(), &other.sin_addr) != 1 ||
      bind(socket_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      bind(elsewhere_, reinterpret_cast<sockaddr*>(&other), sizeof other) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    throw std::runtime_error("cannot bind the test STUN server");
  }
  port_ = ntohs(bound.sin_port);
  thread_ = std::thread([this] { serve(); });
}

StunServer::~StunServer() {
  const std::uint64_t one = 1;
  (void)!write(stop_, &one, sizeof one);
  thread_.join();
  close(socket_);
  close(elsewhere_);
  close(stop_);
}

std::string StunServer::url() const {
  return "stun:" + address_ + ":" + std::to_string(port_);
}

// libnice asks for its reflexive address the RFC 3489 way (no magic cookie), the probe the
// RFC 5389 way; public servers answer both, each in its own form.
void StunServer::serve() {
  StunAgent rfc5389;
  StunAgent rfc3489;
  stun_agent_init(&rfc5389, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389,
                  STUN_AGENT_USAGE_IGNORE_CREDENTIALS);
  stun_agent_init(&rfc3489, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC3489,
                  STUN_AGENT_USAGE_IGNORE_CREDENTIALS);
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0)
      return;
    std::uint8_t request_bytes[1500];
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t size = recvfrom(socket_, request_bytes, sizeof request_bytes, 0,
                                  reinterpret_cast<sockaddr*>(&from), &from_length);
    if (size <= 0)
      continue;
    StunMessage request;
    StunAgent* agent = &rfc5389;
    if (stun_agent_validate(agent, &request, request_bytes, static_cast<std::size_t>(size), nullptr,
                            nullptr) != STUN_VALIDATION_SUCCESS) {
      agent = &rfc3489;
      if (stun_agent_validate(agent, &request, request_bytes, static_cast<std::size_t>(size),
                              nullptr, nullptr) != STUN_VALIDATION_SUCCESS) {
        continue;
      }
    }
    if (stun_message_get_class(&request) != STUN_REQUEST ||
        stun_message_get_method(&request) != STUN_BINDING) {
      continue;
    }
    ++requests_;
    if (agent == &rfc3489)
      ++legacy_requests_;
    if (mode_ == Mode::silent)
      continue;
    sockaddr_storage mapped{};
    auto* mapped_in = reinterpret_cast<sockaddr_in*>(&mapped);
    mapped_in->sin_family = AF_INET;
    mapped_in->sin_port = reinterpret_cast<sockaddr_in*>(&from)->sin_port;
    inet_pton(AF_INET, mapped_address_.c_str(), &mapped_in->sin_addr);
    std::uint8_t response_bytes[STUN_MAX_MESSAGE_SIZE_IPV4];
    StunMessage response;
    if (!stun_agent_init_response(agent, &response, response_bytes, sizeof response_bytes,
                                  &request)) {
      continue;
    }
    const StunMessageReturn appended =
        agent == &rfc5389
            ? stun_message_append_xor_addr(&response, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, &mapped,
                                           sizeof(sockaddr_in))
            : stun_message_append_addr(&response, STUN_ATTRIBUTE_MAPPED_ADDRESS,
                                       reinterpret_cast<sockaddr*>(&mapped), sizeof(sockaddr_in));
    const std::size_t length = appended == STUN_MESSAGE_RETURN_SUCCESS
                                   ? stun_agent_finish_message(agent, &response, nullptr, 0)
                                   : 0;
    if (length > 0) {
      sendto(mode_ == Mode::answering_elsewhere ? elsewhere_ : socket_, response_bytes, length, 0,
             reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }
}

}  // namespace remote_desktop_core::test
