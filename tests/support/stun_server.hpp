#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace remote_desktop_core::test {

// A STUN server for the ICE tests, on 127.0.0.1 or a given IPv4 address of this host and a UDP
// port of its own choosing: it answers
// every Binding request with a success whose XOR-MAPPED-ADDRESS is `mapped_address` and the
// request's own port, as a server behind a NAT would see the client; or, made silent, it takes
// the requests and never answers, as a server that is down; or it answers from another port of
// its address, as someone who saw the request would forge the answer. Counts the requests it
// received.
class StunServer {
 public:
  enum class Mode { answering, silent, answering_elsewhere };

  explicit StunServer(Mode mode = Mode::answering, std::string mapped_address = "198.51.100.7",
                      std::string address = "127.0.0.1");
  ~StunServer();
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  // "stun:address:port"
  std::string url() const;
  std::uint16_t port() const { return port_; }
  std::size_t requests() const { return requests_; }
  // Of these, the ones in RFC 3489's form (no magic cookie), as libnice's ICE agent asks.
  std::size_t legacy_requests() const { return legacy_requests_; }

 private:
  void serve();

  Mode mode_;
  std::string mapped_address_;
  std::string address_;
  int socket_ = -1;
  int elsewhere_ = -1;  // the socket that answering_elsewhere answers from
  int stop_ = -1;  // eventfd that ends serve()
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> legacy_requests_{0};
  std::thread thread_;
};

}  // namespace remote_desktop_core::test
