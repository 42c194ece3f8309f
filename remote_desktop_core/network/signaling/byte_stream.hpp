#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

namespace remote_desktop_core::network::signaling {

namespace asio = boost::asio;

// A TCP connection, with or without TLS over it, as one stream type: the WebSocket code is
// compiled once for ws and wss, which keeps the build affordable. Reads and writes are
// type-erased and keep the handler's executor and cancellation slot. Like every Asio stream
// it is not thread-safe: one read and one write at a time, started on its executor.
// The members are compiled in websocket_transport.cpp.
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using TlsLayer = asio::ssl::stream<asio::ip::tcp::socket>;
  using ReadHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = asio::any_completion_handler<void(boost::system::error_code)>;

  // Plain TCP.
  explicit ByteStream(asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}
  // TLS over TCP with `context`, which must outlive the stream. The TLS handshake is the
  // owner's first step, through tls().
  ByteStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
      : tls_(std::in_place, std::move(socket), context) {}

  executor_type get_executor() { return socket().get_executor(); }
  asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  // The TLS layer; nullptr for plain TCP.
  TlsLayer* tls() { return tls_ ? &*tls_ : nullptr; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](ReadHandler handler, std::vector<asio::mutable_buffer> list) {
          start_read(std::move(list), std::move(handler));
        },
        token,
        std::vector<asio::mutable_buffer>(asio::buffer_sequence_begin(buffers),
                                          asio::buffer_sequence_end(buffers)));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](ReadHandler handler, std::vector<asio::const_buffer> list) {
          start_write(std::move(list), std::move(handler));
        },
        token,
        std::vector<asio::const_buffer>(asio::buffer_sequence_begin(buffers),
                                        asio::buffer_sequence_end(buffers)));
  }

  // The WebSocket closing handshake's last step: TLS shutdown when there is TLS, then the TCP
  // teardown of the role.
  void start_teardown(boost::beast::role_type role, DoneHandler handler);
  void teardown(boost::beast::role_type role, boost::system::error_code& ec);

 private:
  void start_read(std::vector<asio::mutable_buffer> buffers, ReadHandler handler);
  void start_write(std::vector<asio::const_buffer> buffers, ReadHandler handler);

  std::optional<asio::ip::tcp::socket> plain_;
  std::optional<TlsLayer> tls_;
};

// Beast's customisation points for the WebSocket stream, found by argument-dependent lookup.
template <class Handler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
  stream.start_teardown(role, ByteStream::DoneHandler(std::forward<Handler>(handler)));
}
inline void teardown(boost::beast::role_type role, ByteStream& stream,
                     boost::system::error_code& ec) {
  stream.teardown(role, ec);
}
void beast_close_socket(ByteStream& stream);

}  // namespace remote_desktop_core::network::signaling
