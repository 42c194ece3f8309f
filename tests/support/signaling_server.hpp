#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace remote_desktop_tests {

// The certificate files of a wss server: the chain (server certificate first) and its key.
struct ServerCertificate {
  std::string chain_file;
  std::string key_file;
};

// The throw-away certificates that the build generates for the wss tests: a test CA that no
// public root vouches for, a server certificate it signed for localhost, 127.0.0.1 and ::1,
// and one it signed for another name only.
struct TestCertificates {
  std::string ca_file;
  ServerCertificate server;
  ServerCertificate wrong_name;
};
TestCertificates test_certificates();

struct SignalingServerOptions {
  // A literal address; tests use loopback only.
  std::string address = "127.0.0.1";
  // 0 picks a free port.
  std::uint16_t port = 0;
  // Present: serve wss with this certificate.
  std::optional<ServerCertificate> tls;
  // Present: the "from" that the server writes into messages of its own (its refusals, and the
  // scripted texts and send_error() texts whose "from" is null), as servers that sign their
  // messages do.
  std::optional<std::string> own_from;
  // Present: a member, as JSON text ("\"x\":1e400"), that the server puts first into the payload
  // object of every message it relays or sends of its own, as servers that add keys of their
  // own do.
  std::optional<std::string> added_member;
};

// What the server saw of one connection.
struct ServerConnection {
  int id = 0;
  std::string method;
  std::string target;
  // The upgrade request's header fields, in the order received, names as written.
  std::vector<std::pair<std::string, std::string>> headers;
  // The "from" of the last "register" on this connection.
  std::optional<std::string> registered_id;
  // Every text message received, in order, byte for byte.
  std::vector<std::string> received;
  // Binary messages received.
  std::size_t binary_received = 0;
  bool open = true;
};

// A signaling server on loopback for tests, and the body of the stand-alone
// `signaling-test-server` executable.
//
// It binds a connection to the "from" of its "register" and relays "connect-request", "offer"
// and "answer", byte for byte, to every live connection registered under "to". It refuses with
// an "error" {"reason": ...} a relay to an ID that no live connection registered, a relay whose
// "from" is not the sender's registered ID, a relay before registration, and text that is no
// JSON object. Other message types are recorded and ignored. After every registration it
// sends the scripted texts (none by default; see set_after_register). What it sends may be
// changed as its options say (own_from, added_member); texts given to send_text() never are.
//
// It runs on its own thread. Every public member may be called from any thread; the scripting
// calls take effect on the server's thread before they return. Connection ids start at 1 and
// follow the order of acceptance.
class SignalingServer {
 public:
  explicit SignalingServer(SignalingServerOptions options = {});
  // Closes every connection and the listening socket, then joins the server's thread.
  ~SignalingServer();
  SignalingServer(const SignalingServer&) = delete;
  SignalingServer& operator=(const SignalingServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://ADDRESS:PORT" (or wss) followed by `path_and_query`, which must start with "/".
  std::string url(std::string_view path_and_query = "/") const;

  // Texts sent, in order, after every later registration, each `delay` after the previous
  // step (the first `delay` after the registration). Empty: nothing is sent.
  void set_after_register(std::vector<std::string> texts,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // false closes the listening socket, so new connections are refused by the system; true
  // listens again on the same port.
  void set_accepting(bool accepting);
  // true answers every later upgrade request with 403 Forbidden and closes.
  void set_decline_handshakes(bool decline);

  // Each returns false when the connection is unknown or already closed. They are queued
  // behind earlier sends on that connection and happen in call order.
  bool send_text(int connection, std::string text);
  bool send_binary(int connection, std::string bytes);
  bool send_ping(int connection);
  bool send_error(int connection, std::string_view reason);
  // A close frame (normal closure); the server then waits for the peer to close.
  bool close(int connection);
  // Closes the TCP connection without a close frame (a FIN).
  bool drop(int connection);
  // Aborts the TCP connection (an RST).
  bool reset(int connection);

  std::vector<ServerConnection> connections() const;
  std::optional<ServerConnection> connection(int id) const;
  // Waits until `ready` holds for the connections seen so far; false after the time-out.
  bool wait_until(const std::function<bool(const std::vector<ServerConnection>&)>& ready,
                  std::chrono::milliseconds timeout) const;
  // The id of the n-th registration (1-based) in the order they happened, once it happened.
  std::optional<int> wait_for_registration(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until connection `id` has received at least `count` text messages.
  bool wait_for_received(int id, std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_closed(int id, std::chrono::milliseconds timeout) const;

  // {"type":"ice-config","from":null,"to":null,"payload":PAYLOAD} with PAYLOAD JSON text.
  static std::string ice_config_message(std::string_view payload_json);
  // {"type":"error","from":null,"to":null,"payload":{"reason":REASON}}.
  static std::string error_message(std::string_view reason);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::string scheme_;
  std::string host_;
};

}  // namespace remote_desktop_tests
