#include "tests/support/signaling_server.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "remote_desktop_core/network/signaling/byte_stream.hpp"

namespace remote_desktop_tests {

namespace asio = boost::asio;
using remote_desktop_core::network::signaling::ByteStream;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

namespace {

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A server coroutine that throws is a fault of the server itself: let it surface.
void rethrow(std::exception_ptr error) {
  if (error)
    std::rethrow_exception(error);
}

struct Outgoing {
  enum class Kind { text, binary, ping, close, drop, reset } kind;
  std::string data;
};

}  // namespace

TestCertificates test_certificates() {
  const std::string dir = RD_TEST_CERTIFICATES_DIR;
  return {.ca_file = dir + "/ca.pem",
          .server = {dir + "/server.pem", dir + "/server.key"},
          .wrong_name = {dir + "/wrong-name.pem", dir + "/wrong-name.key"}};
}

// One accepted connection. Lives on the server's thread only.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(SignalingServer::Impl& server, int id) : server_(server), id_(id) {}
  virtual ~Link() = default;

  virtual awaitable<void> run() = 0;
  // Ends the connection at once, whatever it is doing.
  virtual void abort_socket() = 0;

  int id() const { return id_; }
  bool open() const { return open_; }
  const std::optional<std::string>& registered_id() const { return registered_id_; }

  void enqueue(Outgoing item) {
    queue_.push_back(std::move(item));
    if (wake_)
      wake_->cancel();
  }

 protected:
  void handle_text(std::string text);
  // Sends an "error" of the server's own.
  void refuse(std::string_view reason);
  awaitable<void> run_script(std::vector<std::string> texts, std::chrono::milliseconds delay,
                             int generation);
  void finish();

  SignalingServer::Impl& server_;
  int id_;
  bool open_ = true;
  std::optional<std::string> registered_id_;
  std::deque<Outgoing> queue_;
  std::optional<asio::steady_timer> wake_;
  std::optional<asio::steady_timer> script_timer_;
  int script_generation_ = 0;
};

struct SignalingServer::Impl {
  explicit Impl(SignalingServerOptions opts) : options(std::move(opts)), acceptor(ioc) {
    if (options.tls) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file(options.tls->chain_file);
      tls->use_private_key_file(options.tls->key_file, asio::ssl::context::pem);
    }
    endpoint = tcp::endpoint(asio::ip::make_address(options.address), options.port);
    listen();
    endpoint = acceptor.local_endpoint();
    work.emplace(ioc.get_executor());
    thread = std::thread([this] { ioc.run(); });
  }

  ~Impl() {
    on_server([this] {
      stopping = true;
      acceptor.close();
      for (auto& [id, link] : links)
        link->abort_socket();
      return true;
    });
    work.reset();
    thread.join();
  }

  void listen() {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    asio::co_spawn(ioc, accept_loop(), rethrow);
  }

  awaitable<void> accept_loop();

  // Runs `f` on the server's thread and returns its result.
  template <class F>
  auto on_server(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return result.get();
  }

  // Records are the test thread's view; every change wakes the waiters.
  template <class F>
  void update_record(int id, F change) {
    {
      std::lock_guard lock(mutex);
      change(records.at(static_cast<std::size_t>(id - 1)));
    }
    changed.notify_all();
  }

  // A text of the server's own (`own`) or one it relays, as the options change it.
  std::string outgoing(std::string text, bool own) const {
    if (own && options.own_from) {
      const std::string_view unsigned_from = R"("from":null)";
      if (const std::size_t at = text.find(unsigned_from); at != std::string::npos)
        text.replace(at, unsigned_from.size(), R"("from":)" + json_string(*options.own_from));
    }
    if (options.added_member) {
      const std::string_view payload = R"("payload":{)";
      if (const std::size_t at = text.find(payload); at != std::string::npos) {
        const std::size_t inside = at + payload.size();
        const bool empty = inside < text.size() && text[inside] == '}';
        text.insert(inside, *options.added_member + (empty ? "" : ","));
      }
    }
    return text;
  }

  bool enqueue(int id, Outgoing item) {
    return on_server([&] {
      auto found = links.find(id);
      if (found == links.end() || !found->second->open())
        return false;
      found->second->enqueue(std::move(item));
      return true;
    });
  }

  SignalingServerOptions options;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;
  std::optional<asio::ssl::context> tls;

  // Server thread only.
  std::map<int, std::shared_ptr<Link>> links;
  std::vector<std::string> after_register;
  std::chrono::milliseconds after_register_delay{0};
  bool decline_handshakes = false;
  bool stopping = false;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ServerConnection> records;
  std::vector<int> registrations;
};

namespace {

class WebSocketLink final : public Link {
 public:
  WebSocketLink(SignalingServer::Impl& server, int id, ByteStream stream)
      : Link(server, id), ws_(std::move(stream)) {}

  awaitable<void> run() override {
    auto self = shared_from_this();
    if (ByteStream::TlsLayer* tls = ws_.next_layer().tls()) {
      auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
      if (ec)
        co_return finish();
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto& stream = ws_.next_layer();
    if (auto [ec, n] = co_await http::async_read(stream, buffer, request, tuple_awaitable); ec) {
      co_return finish();
    }
    server_.update_record(id_, [&](ServerConnection& record) {
      record.method = std::string(request.method_string());
      record.target = std::string(request.target());
      for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
    });
    if (server_.decline_handshakes) {
      http::response<http::string_body> response{http::status::forbidden, request.version()};
      response.body() = "refused";
      response.prepare_payload();
      co_await http::async_write(stream, response, tuple_awaitable);
      abort_socket();
      co_return finish();
    }
    if (auto [ec] = co_await ws_.async_accept(request, tuple_awaitable); ec)
      co_return finish();

    wake_.emplace(ws_.get_executor());
    script_timer_.emplace(ws_.get_executor());
    asio::co_spawn(ws_.get_executor(), write_loop(), rethrow);
    for (;;) {
      beast::flat_buffer message;
      auto [ec, n] = co_await ws_.async_read(message, tuple_awaitable);
      if (ec)
        break;
      if (ws_.got_text()) {
        handle_text(beast::buffers_to_string(message.data()));
      } else {
        server_.update_record(id_, [](ServerConnection& record) { ++record.binary_received; });
      }
    }
    finish();
  }

  void abort_socket() override {
    beast::error_code ignored;
    ws_.next_layer().socket().close(ignored);
    if (wake_)
      wake_->cancel();
    if (script_timer_)
      script_timer_->cancel();
  }

 private:
  awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (open_) {
      if (queue_.empty()) {
        wake_->expires_at(asio::steady_timer::time_point::max());
        co_await wake_->async_wait(tuple_awaitable);
        continue;
      }
      Outgoing item = std::move(queue_.front());
      queue_.pop_front();
      beast::error_code ec;
      auto& socket = ws_.next_layer().socket();
      switch (item.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary: {
          ws_.text(item.kind == Outgoing::Kind::text);
          const asio::const_buffer bytes = asio::buffer(item.data);
          auto [written_ec, written] = co_await ws_.async_write(bytes, tuple_awaitable);
          ec = written_ec;
          break;
        }
        case Outgoing::Kind::ping: {
          const websocket::ping_data empty;
          auto [ping_ec] = co_await ws_.async_ping(empty, tuple_awaitable);
          ec = ping_ec;
          break;
        }
        case Outgoing::Kind::close: {
          const websocket::close_reason reason(websocket::close_code::normal);
          auto [close_ec] = co_await ws_.async_close(reason, tuple_awaitable);
          ec = close_ec;
          break;
        }
        case Outgoing::Kind::drop:
          socket.shutdown(tcp::socket::shutdown_both, ec);
          socket.close(ec);
          break;
        case Outgoing::Kind::reset:
          socket.set_option(tcp::socket::linger(true, 0), ec);
          socket.close(ec);
          break;
      }
      if (ec)
        break;
    }
  }

  websocket::stream<ByteStream, false> ws_;
};

}  // namespace

void Link::handle_text(std::string text) {
  server_.update_record(id_, [&](ServerConnection& record) { record.received.push_back(text); });
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    refuse("malformed message");
    return;
  }
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto found = message.find(key);
    if (found == message.end() || !found->is_string())
      return std::nullopt;
    return found->get<std::string>();
  };
  auto type = text_of("type").value_or("");
  auto from = text_of("from");
  if (type == "register") {
    if (!from) {
      refuse("register without from");
      return;
    }
    registered_id_ = from;
    server_.update_record(id_, [&](ServerConnection& record) { record.registered_id = from; });
    {
      std::lock_guard lock(server_.mutex);
      server_.registrations.push_back(id_);
    }
    server_.changed.notify_all();
    // A new registration replaces a script still running for an earlier one.
    ++script_generation_;
    script_timer_->cancel();
    if (server_.after_register_delay.count() == 0) {
      for (const auto& reply : server_.after_register)
        enqueue({Outgoing::Kind::text, server_.outgoing(reply, true)});
    } else {
      asio::co_spawn(
          script_timer_->get_executor(),
          run_script(server_.after_register, server_.after_register_delay, script_generation_),
          rethrow);
    }
    return;
  }
  if (type != "connect-request" && type != "offer" && type != "answer")
    return;
  if (!registered_id_) {
    refuse("not registered");
    return;
  }
  if (from != registered_id_) {
    refuse("from is not the registered ID");
    return;
  }
  auto to = text_of("to");
  bool delivered = false;
  for (auto& [other_id, other] : server_.links) {
    if (other->open() && to && other->registered_id() == to) {
      other->enqueue({Outgoing::Kind::text, server_.outgoing(text, false)});
      delivered = true;
    }
  }
  if (!delivered) {
    refuse("unknown peer " + to.value_or("(none)"));
  }
}

awaitable<void> Link::run_script(std::vector<std::string> texts, std::chrono::milliseconds delay,
                                 int generation) {
  auto self = shared_from_this();
  for (auto& reply : texts) {
    script_timer_->expires_after(delay);
    co_await script_timer_->async_wait(tuple_awaitable);
    if (!open_ || generation != script_generation_)
      co_return;
    enqueue({Outgoing::Kind::text, server_.outgoing(std::move(reply), true)});
  }
}

void Link::refuse(std::string_view reason) {
  enqueue({Outgoing::Kind::text, server_.outgoing(SignalingServer::error_message(reason), true)});
}

void Link::finish() {
  if (!open_)
    return;
  open_ = false;
  if (wake_)
    wake_->cancel();
  if (script_timer_)
    script_timer_->cancel();
  server_.update_record(id_, [](ServerConnection& record) { record.open = false; });
}

awaitable<void> SignalingServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec || stopping)
      co_return;
    int id = 0;
    {
      std::lock_guard lock(mutex);
      id = static_cast<int>(records.size()) + 1;
      ServerConnection record;
      record.id = id;
      records.push_back(std::move(record));
    }
    changed.notify_all();
    auto link = std::make_shared<WebSocketLink>(
        *this, id, tls ? ByteStream(std::move(socket), *tls) : ByteStream(std::move(socket)));
    links.emplace(id, link);
    asio::co_spawn(ioc, link->run(), rethrow);
  }
}

SignalingServer::SignalingServer(SignalingServerOptions options)
    : scheme_(options.tls ? "wss" : "ws") {
  impl_ = std::make_unique<Impl>(std::move(options));
  port_ = impl_->endpoint.port();
  auto address = impl_->endpoint.address();
  host_ = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

SignalingServer::~SignalingServer() = default;

std::string SignalingServer::url(std::string_view path_and_query) const {
  return scheme_ + "://" + host_ + ":" + std::to_string(port_) + std::string(path_and_query);
}

void SignalingServer::set_after_register(std::vector<std::string> texts,
                                         std::chrono::milliseconds delay) {
  impl_->on_server([&] {
    impl_->after_register = std::move(texts);
    impl_->after_register_delay = delay;
    return true;
  });
}

void SignalingServer::set_accepting(bool accepting) {
  impl_->on_server([&] {
    if (accepting && !impl_->acceptor.is_open())
      impl_->listen();
    if (!accepting && impl_->acceptor.is_open())
      impl_->acceptor.close();
    return true;
  });
}

void SignalingServer::set_decline_handshakes(bool decline) {
  impl_->on_server([&] {
    impl_->decline_handshakes = decline;
    return true;
  });
}

bool SignalingServer::send_text(int connection, std::string text) {
  return impl_->enqueue(connection, {Outgoing::Kind::text, std::move(text)});
}

bool SignalingServer::send_binary(int connection, std::string bytes) {
  return impl_->enqueue(connection, {Outgoing::Kind::binary, std::move(bytes)});
}

bool SignalingServer::send_ping(int connection) {
  return impl_->enqueue(connection, {Outgoing::Kind::ping, {}});
}

bool SignalingServer::send_error(int connection, std::string_view reason) {
  return impl_->enqueue(connection,
                        {Outgoing::Kind::text, impl_->outgoing(error_message(reason), true)});
}

bool SignalingServer::close(int connection) {
  return impl_->enqueue(connection, {Outgoing::Kind::close, {}});
}

bool SignalingServer::drop(int connection) {
  return impl_->enqueue(connection, {Outgoing::Kind::drop, {}});
}

bool SignalingServer::reset(int connection) {
  return impl_->enqueue(connection, {Outgoing::Kind::reset, {}});
}

std::vector<ServerConnection> SignalingServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::optional<ServerConnection> SignalingServer::connection(int id) const {
  std::lock_guard lock(impl_->mutex);
  if (id < 1 || static_cast<std::size_t>(id) > impl_->records.size())
    return std::nullopt;
  return impl_->records[static_cast<std::size_t>(id - 1)];
}

bool SignalingServer::wait_until(
    const std::function<bool(const std::vector<ServerConnection>&)>& ready,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return ready(impl_->records); });
}

std::optional<int> SignalingServer::wait_for_registration(std::size_t n,
                                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->registrations.size() >= n; })) {
    return std::nullopt;
  }
  return impl_->registrations[n - 1];
}

bool SignalingServer::wait_for_received(int id, std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const std::vector<ServerConnection>& records) {
        return static_cast<std::size_t>(id) <= records.size() &&
               records[static_cast<std::size_t>(id - 1)].received.size() >= count;
      },
      timeout);
}

bool SignalingServer::wait_for_closed(int id, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const std::vector<ServerConnection>& records) {
        return static_cast<std::size_t>(id) <= records.size() &&
               !records[static_cast<std::size_t>(id - 1)].open;
      },
      timeout);
}

std::string SignalingServer::ice_config_message(std::string_view payload_json) {
  return R"({"type":"ice-config","from":null,"to":null,"payload":)" + std::string(payload_json) +
         "}";
}

std::string SignalingServer::error_message(std::string_view reason) {
  return R"({"type":"error","from":null,"to":null,"payload":{"reason":)" + json_string(reason) +
         "}}";
}

}  // namespace remote_desktop_tests
