#include "remote_desktop_core/network/signaling/websocket_transport.hpp"

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/detail/base64.hpp>

#include "remote_desktop_core/network/signaling/web_roots.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/task.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/signaling_server.hpp"

namespace remote_desktop_core::network::signaling {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using remote_desktop_tests::SignalingServer;
using remote_desktop_tests::SignalingServerOptions;
using remote_desktop_tests::test_certificates;
using Kind = WebSocketEvent::Kind;

struct UrlCase {
  const char* url;
  WebSocketUrl expected;
};

TEST(WebSocketUrl, TakesTheUrlApart) {
  const UrlCase cases[] = {
      {"ws://example.com", {false, "example.com", 80, "example.com", "/"}},
      {"wss://example.com", {true, "example.com", 443, "example.com", "/"}},
      {"wss://example.com:8443/vantu/ws?a=1&b=%20",
       {true, "example.com", 8443, "example.com:8443", "/vantu/ws?a=1&b=%20"}},
      {"ws://127.0.0.1:9000/vantu/ws", {false, "127.0.0.1", 9000, "127.0.0.1:9000", "/vantu/ws"}},
      {"ws://[::1]:9000/x", {false, "::1", 9000, "[::1]:9000", "/x"}},
      {"wss://[::1]/", {true, "::1", 443, "[::1]", "/"}},
      {"WSS://signaling.example/", {true, "signaling.example", 443, "signaling.example", "/"}},
      {"ws://example.com:/p", {false, "example.com", 80, "example.com", "/p"}},
      {"ws://example.com/p?#fragment", {false, "example.com", 80, "example.com", "/p?"}},
      {"ws://user:secret@example.com/", {false, "example.com", 80, "example.com", "/"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_websocket_url(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(parsed->tls, c.expected.tls) << c.url;
    EXPECT_EQ(parsed->host, c.expected.host) << c.url;
    EXPECT_EQ(parsed->port, c.expected.port) << c.url;
    EXPECT_EQ(parsed->host_header, c.expected.host_header) << c.url;
    EXPECT_EQ(parsed->target, c.expected.target) << c.url;
  }
}

TEST(WebSocketUrl, RefusesWhatCannotBeConnectedTo) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.com/", "unsupported URL scheme `http`"},
      {"ftp://example.com/", "unsupported URL scheme `ftp`"},
      {"ws:///vantu/ws", "URL without host"},
      {"ws:/vantu/ws", "URL without host"},
      {"ws://example.com:99999/", "invalid port `99999`"},
      {"ws://example.com:8x/", "invalid port `8x`"},
      {"ws://example.com:-1/", "invalid port `-1`"},
      {"example.com/vantu/ws",
       "invalid URL: it does not begin with a scheme such as ws:// or wss://"},
      {"ws//example.com", "invalid URL: it does not begin with a scheme such as ws:// or wss://"},
      {"127.0.0.1:8765", "invalid URL: it does not begin with a scheme such as ws:// or wss://"},
      // A host name before the colon reads as a scheme; without "//" it is none.
      {"host:8765", "invalid URL: it does not begin with a scheme such as ws:// or wss://"},
      {"localhost:8765/vantu/ws",
       "invalid URL: it does not begin with a scheme such as ws:// or wss://"},
      {"mailto:x@example.com",
       "invalid URL: it does not begin with a scheme such as ws:// or wss://"},
      {"", "invalid URL: the value is empty"},
      {"not a url", "invalid URL: it contains a space at position 4"},
      {"ws://example.com/\tx", "invalid URL: it contains a control character at position 18"},
      {"ws://пример.рф/",
       "invalid URL: it contains a character outside ASCII at position 6, which must be "
       "percent-encoded"},
      {"ws://[::1", "invalid URL: the `[` of an IP address is never closed by `]`"},
      {"ws://example.com/%zz", "invalid URL: it is not of the form ws://host:port/path"},
  };
  for (const auto& [url, error] : cases) {
    auto parsed = parse_websocket_url(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_EQ(parsed.error(), CoreError::network(error)) << url;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class BeastTransport : public ::testing::Test {
 protected:
  Result<WebSocketConnection> connect(WebSocketConnector& connector, std::string url) {
    return runtime.block_on(connector.connect(std::move(url)));
  }
  Result<WebSocketConnection> connect(std::string url) {
    return connect(*default_connector(), std::move(url));
  }
  WebSocketEvent read(WebSocketConnection& connection) {
    return runtime.block_on(connection.receiver->read());
  }

  runtime::Runtime runtime{2, 1};
};

TEST_F(BeastTransport, SendsOnlyTheStandardHandshakeHeaders) {
  SignalingServer server;
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    auto connection = connect(server.url("/vantu/ws?room=1&x=%20"));
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(server.wait_until([&](auto& all) { return all.size() == std::size_t(i + 1); },
                                  EVENT_DEADLINE));
    auto seen = server.connection(i + 1).value();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/vantu/ws?room=1&x=%20");
    ASSERT_EQ(seen.headers.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> fixed = {
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
        {"Upgrade", "websocket"},
        {"Connection", "upgrade"},
    };
    for (std::size_t h = 0; h < fixed.size(); ++h)
      EXPECT_EQ(seen.headers[h], fixed[h]);
    EXPECT_EQ(seen.headers[3].first, "Sec-WebSocket-Key");
    EXPECT_EQ(seen.headers[4],
              (std::pair<std::string, std::string>{"Sec-WebSocket-Version", "13"}));
    // A fresh random key of 16 bytes each time.
    std::string key = seen.headers[3].second;
    char decoded[32];
    EXPECT_EQ(boost::beast::detail::base64::decode(decoded, key.data(), key.size()).first, 16u);
    keys.push_back(key);
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(BeastTransport, ReadsEveryKindOfEventAndSendsTextWhole) {
  SignalingServer server;
  auto connection = connect(server.url("/"));
  ASSERT_TRUE(connection) << connection.error();
  // Types the server ignores, so that it answers nothing.
  const std::string small = R"({"type":"hello"})";
  const std::string big = R"({"type":"big","payload":")" + std::string(200'000, 'x') + "\"}";
  ASSERT_TRUE(runtime.block_on(connection->sender->send_text(small)));
  ASSERT_TRUE(runtime.block_on(connection->sender->send_text(big)));
  ASSERT_TRUE(server.wait_for_received(1, 2, EVENT_DEADLINE));
  EXPECT_EQ(server.connection(1)->received, (std::vector<std::string>{small, big}));

  server.send_text(1, "text \xd1\x82");
  server.send_binary(1, std::string("\x00\x01", 2));
  server.send_ping(1);  // answered inside, never an event
  server.send_text(1, "after ping");
  server.close(1);
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::text, "text \xd1\x82"},
      {Kind::binary, std::string("\x00\x01", 2)},
      {Kind::text, "after ping"},
      {Kind::close, ""},
  };
  for (const auto& [kind, data] : expected) {
    auto event = read(*connection);
    EXPECT_EQ(event.kind, kind);
    EXPECT_EQ(event.data, data);
  }
  // The client answered the close frame; the server saw a clean close.
  EXPECT_TRUE(server.wait_for_closed(1, EVENT_DEADLINE));
}

TEST_F(BeastTransport, TellsTheEndOfTheStreamFromAnError) {
  SignalingServer server;
  auto dropped = connect(server.url("/"));
  auto reset = connect(server.url("/"));
  ASSERT_TRUE(dropped && reset);
  server.drop(1);
  server.reset(2);
  EXPECT_EQ(read(*dropped).kind, Kind::end);
  auto event = read(*reset);
  EXPECT_EQ(event.kind, Kind::error);
  EXPECT_EQ(event.data, "Connection reset by peer");
}

TEST_F(BeastTransport, FailsWithTheClientsOwnTexts) {
  SignalingServer declining;
  declining.set_decline_handshakes(true);
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:1/", "unsupported URL scheme `http`"},
      {"ws://127.0.0.1:" + std::to_string(closed_port()) + "/", "Connection refused"},
      {declining.url("/"), "WebSocket handshake declined: HTTP 403 Forbidden"},
  };
  for (const auto& [url, error] : cases) {
    auto connection = connect(url);
    ASSERT_FALSE(connection) << url;
    EXPECT_EQ(connection.error(), CoreError::network(error)) << url;
  }
}

TEST_F(BeastTransport, AbortingTheReaderEndsARead) {
  SignalingServer server;
  auto connection = connect(server.url("/"));
  ASSERT_TRUE(connection);
  std::promise<void> first_read;
  auto task = runtime.spawn(
      [](WebSocketReceiver& receiver, std::promise<void>& got_first) -> asio::awaitable<void> {
        co_await receiver.read();
        got_first.set_value();
        // Nothing more comes: only the abort can end this read.
        co_await receiver.read();
        ADD_FAILURE() << "the read returned";
      }(*connection->receiver, first_read));
  server.send_text(1, "first");
  first_read.get_future().wait();
  task.abort();
  EXPECT_TRUE(task.join_for(EVENT_DEADLINE));
}

// The roots compiled in are the whole bundle the build read, each a certificate OpenSSL reads.
TEST(WebRoots, EmbedEveryCertificateOfTheBundle) {
  const std::string bundle = read_file(RD_WEB_ROOTS_BUNDLE);
  std::size_t in_bundle = 0;
  for (auto at = bundle.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = bundle.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++in_bundle;
  }
  const auto roots = web_root_certificates();
  ASSERT_GT(in_bundle, 0u);
  EXPECT_EQ(roots.size(), in_bundle);
  for (std::string_view pem : roots) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    EXPECT_NE(certificate, nullptr) << pem.substr(0, 100);
    X509_free(certificate);
  }
}

class SecureTransport : public BeastTransport {
 protected:
  SignalingServer serve(const remote_desktop_tests::ServerCertificate& certificate) {
    SignalingServerOptions options;
    options.tls = certificate;
    return SignalingServer(std::move(options));
  }
  std::shared_ptr<WebSocketConnector> trusting_test_ca() {
    return make_beast_connector(
        {.extra_roots_for_tests = {read_file(test_certificates().ca_file)}});
  }
};

TEST_F(SecureTransport, ConnectsToAServerWhoseChainEndsAtATrustedRoot) {
  auto server = serve(test_certificates().server);
  auto connector = trusting_test_ca();
  for (std::string host : {"127.0.0.1", "localhost"}) {
    std::string url = "wss://" + host + ":" + std::to_string(server.port()) + "/vantu/ws";
    auto connection = connect(*connector, url);
    ASSERT_TRUE(connection) << url << ": " << connection.error();
    ASSERT_TRUE(runtime.block_on(connection->sender->send_text("over tls")));
  }
  ASSERT_TRUE(server.wait_for_received(2, 1, EVENT_DEADLINE));
  EXPECT_EQ(server.connection(2)->received, std::vector<std::string>{"over tls"});
  EXPECT_EQ(server.connection(2)->target, "/vantu/ws");
}

TEST_F(SecureTransport, RefusesACertificateThatDoesNotChainToTheEmbeddedRoots) {
  auto server = serve(test_certificates().server);
  // The operating system's trust settings have no say.
  ::setenv("SSL_CERT_FILE", test_certificates().ca_file.c_str(), 1);
  auto connection = connect(server.url("/"));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(),
            CoreError::network("TLS handshake failed: certificate verify failed (SSL routines): "
                               "unable to get local issuer certificate"));
}

TEST_F(SecureTransport, ChecksTheCertificateAgainstTheHostOfTheUrl) {
  auto server = serve(test_certificates().wrong_name);
  auto connector = trusting_test_ca();
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "IP address mismatch"},
      {"localhost", "hostname mismatch"},
  };
  for (const auto& [host, why] : cases) {
    auto connection =
        connect(*connector, "wss://" + host + ":" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(connection) << host;
    EXPECT_EQ(connection.error(),
              CoreError::network(
                  "TLS handshake failed: certificate verify failed (SSL routines): " + why));
  }
}

}  // namespace
}  // namespace remote_desktop_core::network::signaling
