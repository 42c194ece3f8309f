#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_core/error/core_error.hpp"

namespace remote_desktop_core::network::signaling {

namespace asio = boost::asio;

// The WebSocket client behind the signaling client: one small interface, so that the reader
// task and the waits run over a fake in tests as well as over the Beast implementation.
// Errors are Network errors whose detail is the transport's own text; the signaling client
// puts that detail after its own words ("WebSocket connection failed: ...").
using error::CoreError;
using error::Result;

// What one read of a connection gives.
struct WebSocketEvent {
  enum class Kind {
    text,    // a whole text message, in `data`
    binary,  // a whole binary message, in `data`
    close,   // the server's close frame (answered by the client)
    end,     // the stream ended without a close frame
    error,   // the connection failed; `data` holds the error text
  };
  Kind kind;
  std::string data;
};

// The sending half of a connection. One send at a time (the signaling client's writer mutex
// serialises them), from any executor, concurrently with a read on the receiving half.
class WebSocketSender {
 public:
  virtual ~WebSocketSender() = default;
  // Sends one text message and returns once it has been written and flushed. A send that has
  // started runs to its end even when the caller is aborted meanwhile, so a message is never
  // cut short on the wire; the abort takes effect at the caller's next wait.
  virtual asio::awaitable<Result<void>> send_text(std::string text) = 0;
};

// The receiving half. One reader (the reader task). Pings are answered and pongs absorbed
// inside; they never show as events. After close, end or error the half is spent. Aborting
// the reading coroutine ends a read under way (operation_aborted).
class WebSocketReceiver {
 public:
  virtual ~WebSocketReceiver() = default;
  virtual asio::awaitable<WebSocketEvent> read() = 0;
};

// Both halves of one connection; the connection closes (without a closing handshake of the
// client's own) when both are gone.
struct WebSocketConnection {
  std::unique_ptr<WebSocketSender> sender;
  std::unique_ptr<WebSocketReceiver> receiver;
};

// Opens client connections. Shared by every signaling client that uses it; thread-safe.
class WebSocketConnector {
 public:
  virtual ~WebSocketConnector() = default;
  // Opens a connection to a ws or wss URL. No step has a time-out of its own. Abortable.
  virtual asio::awaitable<Result<WebSocketConnection>> connect(std::string url) = 0;
};

// A ws or wss URL taken apart for connecting.
struct WebSocketUrl {
  bool tls = false;
  // The host to resolve and, for wss, to check the certificate against; IPv6 without brackets.
  std::string host;
  std::uint16_t port = 0;
  // The Host header: the host as written (IPv6 in brackets), with ":port" when the URL names one.
  std::string host_header;
  // The request target: path and query, "/" when the path is empty.
  std::string target;
};

Result<WebSocketUrl> parse_websocket_url(std::string_view url);

struct BeastConnectorOptions {
  // PEM certificates trusted as roots in addition to the embedded public web roots. For tests
  // that serve wss with a test CA; the product never sets it.
  std::vector<std::string> extra_roots_for_tests;
};

// The WebSocket client on Boost.Beast. wss verifies the server's chain against the public web
// roots embedded at build time and the host name against the certificate; the operating
// system's certificate store and SSL_CERT_FILE/SSL_CERT_DIR are never read. Name resolution
// runs on the runtime's blocking pool, so `connect` must be awaited on a runtime executor.
std::shared_ptr<WebSocketConnector> make_beast_connector(BeastConnectorOptions options = {});

// The connector without extra roots, shared by the whole process.
std::shared_ptr<WebSocketConnector> default_connector();

}  // namespace remote_desktop_core::network::signaling
