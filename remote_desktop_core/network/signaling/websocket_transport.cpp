// The only translation unit of the core that compiles Boost.Beast: the WebSocket client and the
// members of ByteStream.
#include "remote_desktop_core/network/signaling/websocket_transport.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>

#include "remote_desktop_core/network/signaling/byte_stream.hpp"
#include "remote_desktop_core/network/signaling/web_roots.hpp"
#include "remote_desktop_core/runtime/blocking.hpp"

namespace remote_desktop_core::network::signaling {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

void ByteStream::start_read(std::vector<asio::mutable_buffer> buffers, ReadHandler handler) {
  if (tls_) {
    tls_->async_read_some(buffers, std::move(handler));
  } else {
    plain_->async_read_some(buffers, std::move(handler));
  }
}

void ByteStream::start_write(std::vector<asio::const_buffer> buffers, ReadHandler handler) {
  if (tls_) {
    tls_->async_write_some(buffers, std::move(handler));
  } else {
    plain_->async_write_some(buffers, std::move(handler));
  }
}

void ByteStream::start_teardown(beast::role_type role, DoneHandler handler) {
  using websocket::async_teardown;
  // Beast posts with blocking.never, which the erased handler's executor type does not offer
  // in Boost 1.81 (Debian 12's; no upstream report found); the stream's own executor does, and
  // the caller resumes there anyway.
  auto bound = asio::bind_executor(get_executor(), std::move(handler));
  if (tls_) {
    async_teardown(role, *tls_, std::move(bound));
  } else {
    async_teardown(role, *plain_, std::move(bound));
  }
}

void ByteStream::teardown(beast::role_type role, boost::system::error_code& ec) {
  using websocket::teardown;
  if (tls_) {
    teardown(role, *tls_, ec);
  } else {
    teardown(role, *plain_, ec);
  }
}

void beast_close_socket(ByteStream& stream) {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

template <class T>
Result<T> failure(std::string text) {
  return CoreError::network(std::move(text));
}

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate in a PEM text, in order.
std::vector<X509Ptr> read_pem_certificates(std::string_view pem) {
  std::vector<X509Ptr> certificates;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio)
    return certificates;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return certificates;
}

const std::vector<X509Ptr>& embedded_roots() {
  static const std::vector<X509Ptr> roots = [] {
    std::vector<X509Ptr> all;
    for (std::string_view pem : web_root_certificates()) {
      for (auto& certificate : read_pem_certificates(pem))
        all.push_back(std::move(certificate));
    }
    return all;
  }();
  return roots;
}

bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string tls_failure(const boost::system::error_code& ec, SSL* ssl_handle) {
  std::string text = "TLS handshake failed: " + ec.message();
  long verify = SSL_get_verify_result(ssl_handle);
  if (verify != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

using Strand = asio::strand<asio::any_io_executor>;
using WebSocket = websocket::stream<ByteStream, false>;

// One connection, shared by its two halves. Beast streams are not thread-safe: every
// operation is started on the connection's strand, whichever executor the caller runs on.
struct Shared {
  Shared(Strand s, std::optional<ssl::context> context)
      : strand(std::move(s)),
        tls(std::move(context)),
        ws(tls ? ByteStream(tcp::socket(strand), *tls) : ByteStream(tcp::socket(strand))) {}

  Strand strand;
  std::optional<ssl::context> tls;
  WebSocket ws;
};

// How an abort of the awaiting coroutine reaches the operations that run on the strand: it
// cancels what is pending on the socket and marks the connection attempt or read as aborted.
// Asio 1.26's co_spawn forwards a cancellation to another executor through a pointer that can
// dangle (https://github.com/chriskohlhoff/asio/issues/1332), and Boost 1.81's Beast leaves its
// operations' handlers in a bound cancellation slot after they finish (no upstream report
// found), so neither carries the abort; socket cancellation needs no handler to be alive.
// Only the reader and a connection attempt are abortable, and a reader is aborted only when
// its client is released, so no send of the connection is under way then.
struct Abort {
  explicit Abort(std::shared_ptr<Shared> s) : shared(std::move(s)) {}

  // Strand only.
  void request() {
    requested = true;
    boost::system::error_code ignored;
    shared->ws.next_layer().socket().cancel(ignored);
  }
  // Strand only: before and after each operation, since an abort between two of them cancels
  // nothing on the socket.
  void check() const {
    if (requested)
      throw boost::system::system_error(asio::error::operation_aborted);
  }

  std::shared_ptr<Shared> shared;
  bool requested = false;
};

// Whether an abort of the caller reaches the body's operations.
enum class AbortReach { body, caller_only };

// Runs `body` on the strand of `abort` and resumes the caller on its own executor with the
// result. With AbortReach::body, a terminal cancellation of the caller is passed on to the body's
// operations; with caller_only, the body runs to its end and the caller notices the abort at its
// next wait.
template <class T>
awaitable<T> on_strand(std::shared_ptr<Abort> abort, awaitable<T> body, AbortReach reach) {
  auto initiation = [&body, abort, reach](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (reach == AbortReach::body && slot.is_connected()) {
      slot.assign([abort](asio::cancellation_type type) {
        if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) {
          asio::post(abort->shared->strand, [abort] { abort->request(); });
        }
      });
    }
    auto executor = asio::get_associated_executor(handler);
    asio::co_spawn(
        abort->shared->strand, std::move(body),
        [handler = std::move(handler), slot, executor](std::exception_ptr error, T result) mutable {
          // Posted, never run inline: the spawned coroutine is still completing, and the
          // connection's strand may run inside the caller's. The slot belongs to the caller's
          // executor; it is cleared there.
          asio::post(executor, [handler = std::move(handler), slot, error,
                                result = std::move(result)]() mutable {
            slot.clear();
            std::move(handler)(error, std::move(result));
          });
        });
  };
  // A named initiation, not a temporary inside the co_await (runtime/coroutines.md).
  auto [exception, value] =
      co_await asio::async_initiate<decltype(tuple_awaitable), void(std::exception_ptr, T)>(
          std::move(initiation), tuple_awaitable);
  if (exception)
    std::rethrow_exception(exception);
  co_return std::move(value);
}

class BeastSender final : public WebSocketSender {
 public:
  explicit BeastSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  awaitable<Result<void>> send_text(std::string text) override {
    auto write = [](std::shared_ptr<Shared> shared,
                    std::string message) -> awaitable<beast::error_code> {
      shared->ws.text(true);
      const asio::const_buffer bytes = asio::buffer(message);
      auto [ec, written] = co_await shared->ws.async_write(bytes, tuple_awaitable);
      co_return ec;
    };
    // Not abortable: an aborted caller must not cut a frame short.
    auto body = write(shared_, std::move(text));
    auto writing =
        on_strand(std::make_shared<Abort>(shared_), std::move(body), AbortReach::caller_only);
    beast::error_code ec = co_await std::move(writing);
    if (ec)
      co_return failure<void>(ec.message());
    co_return Result<void>();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class BeastReceiver final : public WebSocketReceiver {
 public:
  explicit BeastReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  awaitable<WebSocketEvent> read() override {
    auto read_one = [](std::shared_ptr<Shared> shared,
                       std::shared_ptr<Abort> abort) -> awaitable<WebSocketEvent> {
      abort->check();
      beast::flat_buffer buffer;
      auto [ec, size] = co_await shared->ws.async_read(buffer, tuple_awaitable);
      // An abort ends the read whatever Beast made of it.
      abort->check();
      using Kind = WebSocketEvent::Kind;
      if (!ec) {
        co_return WebSocketEvent{shared->ws.got_text() ? Kind::text : Kind::binary,
                                 beast::buffers_to_string(buffer.data())};
      }
      if (ec == websocket::error::closed)
        co_return WebSocketEvent{Kind::close, {}};
      if (ec == asio::error::eof)
        co_return WebSocketEvent{Kind::end, {}};
      co_return WebSocketEvent{Kind::error, ec.message()};
    };
    auto abort = std::make_shared<Abort>(shared_);
    auto body = read_one(shared_, abort);
    auto reading = on_strand(abort, std::move(body), AbortReach::body);
    co_return co_await std::move(reading);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

struct Resolved {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

// Blocking; runs on the blocking pool.
Resolved resolve(const std::string& host, std::uint16_t port) {
  asio::io_context context;
  tcp::resolver resolver(context);
  Resolved out;
  auto results =
      resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, out.ec);
  if (!out.ec) {
    for (const auto& entry : results)
      out.endpoints.push_back(entry.endpoint());
  }
  return out;
}

// The steps after name resolution, on the connection's strand; an error text on failure.
awaitable<std::optional<std::string>> open_on_strand(std::shared_ptr<Shared> shared,
                                                     WebSocketUrl target,
                                                     std::vector<tcp::endpoint> endpoints,
                                                     std::shared_ptr<Abort> abort) {
  ByteStream& stream = shared->ws.next_layer();
  // Tries the addresses in order; the error of the last one is the result.
  abort->check();
  auto& socket = stream.socket();
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
  abort->check();
  if (connect_ec)
    co_return connect_ec.message();
  if (ByteStream::TlsLayer* tls = stream.tls()) {
    SSL* ssl_handle = tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = true;
    if (is_ip_address(target.host)) {
      named = X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) == 1;
    } else {
      // Server name indication is for names only (RFC 6066). SSL_set_tlsext_host_name without
      // the macro's C cast.
      named = X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0) == 1 &&
              SSL_ctrl(ssl_handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                       const_cast<char*>(target.host.c_str())) == 1;
    }
    if (!named) {
      ERR_clear_error();
      co_return "TLS handshake failed: cannot check the certificate against " + target.host;
    }
    abort->check();
    auto [tls_ec] = co_await tls->async_handshake(ssl::stream_base::client, tuple_awaitable);
    abort->check();
    if (tls_ec)
      co_return tls_failure(tls_ec, ssl_handle);
  }
  // No time-outs and no keep-alive pings of the client's own.
  shared->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                        websocket::stream_base::none(), false});
  websocket::response_type response;
  abort->check();
  auto [ec] = co_await shared->ws.async_handshake(response, target.host_header, target.target,
                                                  tuple_awaitable);
  abort->check();
  if (ec) {
    if (ec == websocket::error::upgrade_declined) {
      co_return "WebSocket handshake declined: HTTP " + std::to_string(response.result_int()) +
          " " + std::string(response.reason());
    }
    co_return "WebSocket handshake failed: " + ec.message();
  }
  co_return std::nullopt;
}

class BeastConnector final : public WebSocketConnector {
 public:
  explicit BeastConnector(BeastConnectorOptions options) {
    for (const auto& pem : options.extra_roots_for_tests) {
      for (auto& certificate : read_pem_certificates(pem)) {
        extra_roots_.push_back(std::move(certificate));
      }
    }
  }

  awaitable<Result<WebSocketConnection>> connect(std::string url) override {
    auto parsed = parse_websocket_url(url);
    if (!parsed)
      co_return parsed.error();
    WebSocketUrl target = std::move(*parsed);

    // Named, not a temporary inside the co_await (runtime/coroutines.md).
    auto lookup = [host = target.host, port = target.port] { return resolve(host, port); };
    auto resolved = co_await runtime::spawn_blocking(std::move(lookup));
    if (resolved.ec) {
      co_return failure<WebSocketConnection>("cannot resolve " + target.host + ": " +
                                             resolved.ec.message());
    }
    if (resolved.endpoints.empty()) {
      co_return failure<WebSocketConnection>(target.host + " resolved to no address");
    }

    std::optional<ssl::context> context;
    if (target.tls) {
      auto made = tls_context();
      if (!made)
        co_return made.error();
      context.emplace(std::move(*made));
    }
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto shared = std::make_shared<Shared>(asio::make_strand(executor), std::move(context));
    auto abort = std::make_shared<Abort>(shared);
    auto steps = open_on_strand(shared, std::move(target), std::move(resolved.endpoints), abort);
    auto opening = on_strand(abort, std::move(steps), AbortReach::body);
    std::optional<std::string> failed = co_await std::move(opening);
    if (failed)
      co_return failure<WebSocketConnection>(std::move(*failed));
    WebSocketConnection connection;
    connection.sender = std::make_unique<BeastSender>(shared);
    connection.receiver = std::make_unique<BeastReceiver>(std::move(shared));
    co_return connection;
  }

 private:
  // Trusts exactly the embedded roots and the extra ones; nothing of the system's.
  Result<ssl::context> tls_context() const {
    ssl::context context(ssl::context::tls_client);
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    for (const auto* roots : {&embedded_roots(), &extra_roots_}) {
      for (const auto& certificate : *roots) {
        if (X509_STORE_add_cert(store, certificate.get()) != 1) {
          ERR_clear_error();
          return failure<ssl::context>("cannot load the root certificates");
        }
      }
    }
    context.set_verify_mode(ssl::verify_peer);
    return context;
  }

  std::vector<X509Ptr> extra_roots_;
};

}  // namespace

std::shared_ptr<WebSocketConnector> make_beast_connector(BeastConnectorOptions options) {
  return std::make_shared<BeastConnector>(std::move(options));
}

std::shared_ptr<WebSocketConnector> default_connector() {
  static const std::shared_ptr<WebSocketConnector> connector = make_beast_connector();
  return connector;
}

}  // namespace remote_desktop_core::network::signaling
