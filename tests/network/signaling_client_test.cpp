#include "remote_desktop_core/network/signaling/signaling_client.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/network/fake_websocket.hpp"
#include "tests/network/signaling_test_support.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/signaling_server.hpp"

namespace remote_desktop_core::network::signaling {
namespace {

using remote_desktop_tests::EVENT_DEADLINE;

using remote_desktop_tests::ServerConnection;
using remote_desktop_tests::SignalingServer;
using remote_desktop_tests::SignalingServerOptions;
using remote_desktop_tests::test_certificates;

constexpr std::string_view TARGET = "remote_desktop_core::network::signaling";

std::string register_text(std::string_view id) {
  return R"({"type":"register","from":")" + std::string(id) + R"(","to":null,"payload":null})";
}

json::Value parsed(std::string_view text) {
  return json::parse(text).value();
}

// Clients of the test signaling server, with back-off shortened to 5 ms .. 150 ms.
class SignalingClientOnServer : public ::testing::Test {
 protected:
  std::unique_ptr<SignalingClient> online_client(
      const std::string& url, std::string id,
      std::shared_ptr<WebSocketConnector> connector = default_connector()) {
    auto client = std::make_unique<SignalingClient>(url, std::move(connector));
    client->set_own_id(std::move(id));
    auto online = runtime.block_on(go_online(*client, runtime.executor(), {5ms, 150ms}));
    EXPECT_TRUE(online) << online.error();
    return client;
  }

  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }

  std::vector<std::string> lines() const { return sink.messages(TARGET); }

  // What `wait` (a wait given a stop token) returns, or a failure once the long deadline has
  // passed: a message that never comes fails the test instead of hanging it.
  template <class Wait>
  Result<SignalingMessage> within(Wait wait) {
    auto bounded = [&]() -> asio::awaitable<Result<SignalingMessage>> {
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      runtime::Deadline limit(executor, EVENT_DEADLINE);
      std::stop_token token = limit.token();
      StoppableResult got = co_await wait(std::move(token));
      if (!got)
        co_return CoreError::network("nothing came in time");
      co_return std::move(*got);
    };
    return run(bounded());
  }

  runtime::Runtime runtime{2, 1};
  log::CaptureSink sink;
  SignalingServer server;
};

TEST_F(SignalingClientOnServer, OpenAndRegisterSendsRegisterFirstAndLogsBothSteps) {
  auto url = server.url("/vantu/ws?v=1");
  auto connection = run(open_and_register(*default_connector(), url, "123-456-789"));
  ASSERT_TRUE(connection) << connection.error();
  ASSERT_TRUE(server.wait_for_received(1, 1, EVENT_DEADLINE));
  EXPECT_EQ(server.connection(1)->received, std::vector<std::string>{register_text("123-456-789")});
  EXPECT_EQ(server.connection(1)->target, "/vantu/ws?v=1");
  EXPECT_EQ(lines(), (std::vector<std::string>{"Connecting to signaling server at " + url,
                                               "Registered with signaling server as 123-456-789"}));
}

TEST_F(SignalingClientOnServer, OpenWithoutOwnIdSendsNothing) {
  auto connection = run(open_and_register(*default_connector(), server.url(), std::nullopt));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(run(connection->sender->send_text(R"({"type":"probe"})")));
  ASSERT_TRUE(server.wait_for_received(1, 1, EVENT_DEADLINE));
  EXPECT_EQ(server.connection(1)->received, std::vector<std::string>{R"({"type":"probe"})"});
  EXPECT_EQ(lines(), std::vector<std::string>{"Connecting to signaling server at " + server.url()});
}

TEST_F(SignalingClientOnServer, ConnectionFailuresAreNetworkErrors) {
  SignalingServer declining;
  declining.set_decline_handshakes(true);
  SignalingServer stopped;
  auto stopped_url = stopped.url();
  stopped.set_accepting(false);
  const std::pair<std::string, std::string> cases[] = {
      {"https://127.0.0.1/", "WebSocket connection failed: unsupported URL scheme `https`"},
      {"tcp://127.0.0.1:1", "WebSocket connection failed: unsupported URL scheme `tcp`"},
      {stopped_url, "WebSocket connection failed: Connection refused"},
      {declining.url(),
       "WebSocket connection failed: WebSocket handshake declined: HTTP 403 Forbidden"},
  };
  for (const auto& [url, detail] : cases) {
    auto connection = run(open_and_register(*default_connector(), url, "123-456-789"));
    ASSERT_FALSE(connection) << url;
    EXPECT_EQ(connection.error(), CoreError::network(detail)) << url;
  }
}

TEST_F(SignalingClientOnServer, ASendFailureKeepsTheConnectionInPlace) {
  auto connector = std::make_shared<FakeConnector>();
  auto connection = std::make_shared<FakeConnection>();
  connector->add(connection);
  auto client = online_client("ws://signaling.test/", "123-456-789", connector);
  connection->fail_sends("broken pipe");
  auto sent = run(send_message(*client, "offer", "987-654-321", parsed(R"({"sdp":"v=0"})")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), CoreError::network("Failed to send: broken pipe"));
  EXPECT_TRUE(run(client->writer()->lock())->get() != nullptr);

  auto failing = std::make_shared<FakeConnection>();
  failing->fail_sends("broken pipe");
  connector->add(failing);
  auto opened = run(open_and_register(*connector, "ws://signaling.test/", "123-456-789"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), CoreError::network("Failed to send: broken pipe"));
}

TEST_F(SignalingClientOnServer, SendMessageWritesTheEnvelopeWithTheOwnId) {
  auto client = online_client(server.url(), "123-456-789");
  ASSERT_TRUE(run(send_message(*client, "connect-request", "987-654-321", json::Object{})));
  ASSERT_TRUE(run(send_message(*client, "offer", "987 654 321", parsed(R"({"sdp":"v=0\r\n"})"))));
  ASSERT_TRUE(server.wait_for_received(1, 3, EVENT_DEADLINE));
  EXPECT_EQ(
      server.connection(1)->received,
      (std::vector<std::string>{
          register_text("123-456-789"),
          R"({"type":"connect-request","from":"123-456-789","to":"987-654-321","payload":{}})",
          R"({"type":"offer","from":"123-456-789","to":"987 654 321","payload":{"sdp":"v=0\r\n"}})",
      }));
}

TEST_F(SignalingClientOnServer, SendMessageWithoutOwnIdWritesFromAsNull) {
  SignalingClient client(server.url());
  auto connection = run(open_and_register(*client.connector(), client.server_url(), std::nullopt));
  ASSERT_TRUE(connection);
  run(client.install_writer(std::move(connection->sender)));
  ASSERT_TRUE(run(send_message(client, "offer", "1", json::Value(nullptr))));
  ASSERT_TRUE(server.wait_for_received(1, 1, EVENT_DEADLINE));
  EXPECT_EQ(server.connection(1)->received,
            std::vector<std::string>{R"({"type":"offer","from":null,"to":"1","payload":null})"});
}

TEST_F(SignalingClientOnServer, SendMessageOnAClientThatNeverWentOnlineIsNotConnected) {
  SignalingClient client(server.url());
  client.set_own_id("123-456-789");
  auto sent = run(send_message(client, "offer", "987-654-321", json::Object{}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), error::ErrorKind::Network);
  EXPECT_EQ(sent.error().text(), "Network error: Not connected");
}

TEST_F(SignalingClientOnServer, ConcurrentSendsArriveWholeAndSeparate) {
  auto client = online_client(server.url(), "123-456-789");
  constexpr int SENDERS = 8;
  std::vector<runtime::Task> senders;
  std::set<std::string> sent;
  for (int i = 0; i < SENDERS; ++i) {
    // Large enough to take several writes of the socket each.
    std::string sdp(100'000, static_cast<char>('a' + i));
    json::Object payload;
    payload.add("sdp", sdp);
    sent.insert(R"({"type":"offer","from":"123-456-789","to":"987-654-321","payload":{"sdp":")" +
                sdp + "\"}}");
    senders.push_back(runtime.spawn([](SignalingClient& c, json::Value p) -> asio::awaitable<void> {
      std::string type = "offer";
      std::string to = "987-654-321";
      auto result = co_await send_message(c, std::move(type), std::move(to), std::move(p));
      EXPECT_TRUE(result) << result.error();
    }(*client, std::move(payload))));
  }
  for (auto& task : senders)
    ASSERT_TRUE(task.join_for(EVENT_DEADLINE));
  ASSERT_TRUE(server.wait_for_received(1, 1 + SENDERS, EVENT_DEADLINE));
  auto received = server.connection(1)->received;
  received.erase(received.begin());
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()), sent);
  EXPECT_EQ(received.size(), std::size_t{SENDERS});
}

TEST_F(SignalingClientOnServer, ReconnectsAfterACloseFrameAndKeepsWhatWasReceived) {
  server.set_after_register({SignalingServer::ice_config_message(R"({"iceServers":[]})")});
  auto client = online_client(server.url(), "123-456-789");
  auto late_observer = client->subscribe_online_status();
  EXPECT_TRUE(late_observer.borrow());

  ASSERT_TRUE(server.wait_for_registration(1, EVENT_DEADLINE));
  server.send_text(1, R"({"type":"offer","from":"987-654-321","payload":{"sdp":"v=0"}})");
  server.send_text(1, "{\"type\":");
  server.send_binary(1, R"({"type":"answer","from":"987-654-321"})");
  server.send_text(1, R"({"type":"answer","from":"987-654-321"})");
  server.set_accepting(false);
  server.close(1);
  ASSERT_TRUE(run(wait_for_status(late_observer, false)));
  ASSERT_TRUE(
      sink.wait_for("Переподключиться не вышло: Network error: WebSocket connection "
                    "failed: Connection refused",
                    EVENT_DEADLINE));
  auto offline_send = run(send_message(*client, "answer", "987-654-321", json::Object{}));
  ASSERT_FALSE(offline_send);
  EXPECT_EQ(offline_send.error().text(), "Network error: Not connected");

  server.set_accepting(true);
  ASSERT_TRUE(run(wait_for_status(late_observer, true)));
  auto second = server.wait_for_registration(2, EVENT_DEADLINE);
  ASSERT_TRUE(second);
  EXPECT_EQ(server.connection(*second)->registered_id, "123-456-789");
  EXPECT_EQ(server.connection(*second)->received,
            std::vector<std::string>{register_text("123-456-789")});
  // The first connection's messages are still delivered, the ice-configs of both
  // registrations are skipped, and the text that was no envelope and the binary are gone.
  auto offer = run(wait_for_message_from(*client, "offer", "987-654-321"));
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->payload, parsed(R"({"sdp":"v=0"})"));
  auto answer = run(wait_for_message(*client, "answer"));
  ASSERT_TRUE(answer);
  // The second registration's ice-config waits in the queue for the next wait, which drops it.
  server.send_text(*second, R"({"type":"offer","from":"987-654-321","payload":{"sdp":"v=1"}})");
  auto next_offer = run(wait_for_message_from(*client, "offer", "987-654-321"));
  ASSERT_TRUE(next_offer);
  EXPECT_EQ(next_offer->payload, parsed(R"({"sdp":"v=1"})"));

  auto all = lines();
  auto find = [&](std::string_view line) { return std::find(all.begin(), all.end(), line); };
  auto closed = find("Сигналинг закрыл соединение");
  ASSERT_NE(closed, all.end());
  EXPECT_EQ(*std::next(closed), "Нет связи с сигналингом, следующая попытка через 5ms");
  auto parse_failure =
      find("Failed to parse signaling message: EOF while parsing a value at line 1 column 8");
  EXPECT_LT(parse_failure, closed);
  auto back = find("Сигналинг снова на связи");
  ASSERT_NE(back, all.end());
  EXPECT_EQ(*std::prev(back, 2), "Connecting to signaling server at " + server.url());
  EXPECT_EQ(*std::prev(back), "Registered with signaling server as 123-456-789");
  EXPECT_EQ(std::count(all.begin(), all.end(), "Ждём offer от 987-654-321, пропускаем ice-config"),
            2);
}

TEST_F(SignalingClientOnServer, TheServersScriptedRepliesComeAfterTheirDelay) {
  server.set_after_register({SignalingServer::error_message("busy"),
                             SignalingServer::ice_config_message(R"({"iceServers":[]})")},
                            100ms);
  // Taken before the registration is sent: the server's delay starts later, whatever the load.
  const auto before_register = std::chrono::steady_clock::now();
  auto client = online_client(server.url(), "123-456-789");
  auto refused = run(wait_for_message(*client, "ice-config"));
  EXPECT_GE(std::chrono::steady_clock::now() - before_register, 100ms)
      << "a reply came before its delay";
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Network error: Сигналинг отказал: busy");
  auto ice = run(wait_for_message(*client, "ice-config"));
  ASSERT_TRUE(ice) << ice.error();
  EXPECT_EQ(ice->payload, parsed(R"({"iceServers":[]})"));
}

TEST_F(SignalingClientOnServer, TheServerRelaysToEveryLiveRegistrationAndRefusesTheRest) {
  auto sharer = online_client(server.url(), "111-111-111");
  auto sharer_again = online_client(server.url(), "111-111-111");
  auto viewer = online_client(server.url(), "222-222-222");
  ASSERT_TRUE(run(send_message(*viewer, "connect-request", "111-111-111", json::Object{})));
  for (auto* client : {sharer.get(), sharer_again.get()}) {
    auto request = run(wait_for_message(*client, "connect-request"));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->from, "222-222-222");
  }
  ASSERT_TRUE(run(send_message(*sharer, "offer", "222-222-222", parsed(R"({"sdp":"o"})"))));
  auto offer = run(wait_for_message_from(*viewer, "offer", "111-111-111"));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->payload, parsed(R"({"sdp":"o"})"));

  // Neither "register" nor "ice-config" is relayed; an unknown peer is refused.
  ASSERT_TRUE(run(send_message(*viewer, "ice-config", "111-111-111", json::Object{})));
  ASSERT_TRUE(run(send_message(*viewer, "answer", "333-333-333", parsed(R"({"sdp":"a"})"))));
  auto refused = run(wait_for_message_from(*viewer, "answer", "111-111-111"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Network error: Сигналинг отказал: unknown peer 333-333-333");
  ASSERT_TRUE(run(send_message(*viewer, "answer", "111-111-111", parsed(R"({"sdp":"a"})"))));
  auto answer = run(wait_for_message_from(*sharer, "answer", "222-222-222"));
  ASSERT_TRUE(answer);

  // A sender that writes another ID than the one it registered is refused.
  auto raw = run(open_and_register(*default_connector(), server.url(), "444-444-444"));
  ASSERT_TRUE(raw);
  ASSERT_TRUE(run(raw->sender->send_text(
      R"({"type":"offer","from":"222-222-222","to":"111-111-111","payload":{}})")));
  auto event = run(raw->receiver->read());
  EXPECT_EQ(event.data, SignalingServer::error_message("from is not the registered ID"));
}

// Servers that sign their own messages, or add keys of their own, numbers beyond a double
// included: no wait reads what they add, so every message still reaches its wait whole, the
// refusal and the ICE list whatever their "from", the offer and the answer whatever else their
// payloads hold.
TEST_F(SignalingClientOnServer, WhatAServerAddsToItsMessagesIsNotLookedAt) {
  const struct {
    const char* what;
    std::optional<std::string> own_from;
    std::optional<std::string> added_member;
  } cases[] = {
      {"signed", "server", std::nullopt},
      {"numbers beyond a double", std::nullopt, R"("x":1e400)"},
      {"both", "signal.example", R"("code":-1e999)"},
  };
  const std::string ice = R"({"iceServers":[{"urls":["stun:s.test:1"],"note":1e400}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignalingServerOptions options;
    options.own_from = c.own_from;
    options.added_member = c.added_member;
    SignalingServer signing(std::move(options));
    signing.set_after_register({SignalingServer::ice_config_message(ice)});
    auto sharer = online_client(signing.url(), "111-111-111");
    auto viewer = online_client(signing.url(), "222-222-222");
    // As the server changed it.
    const auto sent = [&](std::string_view payload) {
      std::string text(payload);
      if (c.added_member)
        text.insert(1, *c.added_member + (text == "{}" ? "" : ","));
      return parsed(text);
    };

    for (SignalingClient* client : {sharer.get(), viewer.get()}) {
      auto list = within([&](std::stop_token stop) {
        return wait_for_message(*client, "ice-config", std::move(stop));
      });
      ASSERT_TRUE(list) << list.error();
      EXPECT_EQ(list->from, c.own_from);
      EXPECT_EQ(list->payload, sent(ice));
    }

    ASSERT_TRUE(run(send_message(*viewer, "connect-request", "111-111-111", json::Object{})));
    auto request = within([&](std::stop_token stop) {
      return wait_for_message(*sharer, "connect-request", std::move(stop));
    });
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->payload, sent("{}"));
    ASSERT_TRUE(run(send_message(*sharer, "offer", "222-222-222", parsed(R"({"sdp":"o"})"))));
    auto offer = within([&](std::stop_token stop) {
      return wait_for_message_from(*viewer, "offer", "111-111-111", std::move(stop));
    });
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ(offer->payload, sent(R"({"sdp":"o"})"));

    ASSERT_TRUE(run(send_message(*viewer, "answer", "333-333-333", parsed(R"({"sdp":"a"})"))));
    auto refused = within([&](std::stop_token stop) {
      return wait_for_message_from(*viewer, "answer", "111-111-111", std::move(stop));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Network error: Сигналинг отказал: unknown peer 333-333-333");
    ASSERT_TRUE(run(send_message(*viewer, "answer", "111-111-111", parsed(R"({"sdp":"a"})"))));
    auto answer = within([&](std::stop_token stop) {
      return wait_for_message_from(*sharer, "answer", "222-222-222", std::move(stop));
    });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->payload, sent(R"({"sdp":"a"})"));
    const auto all = lines();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const std::string& line) {
                              return line.starts_with("Сообщение сигналинга отброшено") ||
                                     line.starts_with("Failed to parse");
                            }),
              0);
  }
}

TEST_F(SignalingClientOnServer, GoesOnlineOverWssWithTheTestCa) {
  SignalingServerOptions options;
  options.tls = test_certificates().server;
  SignalingServer secure(std::move(options));
  std::ifstream ca(test_certificates().ca_file);
  std::stringstream pem;
  pem << ca.rdbuf();
  auto client = online_client(secure.url("/vantu/ws"), "123-456-789",
                              make_beast_connector({.extra_roots_for_tests = {pem.str()}}));
  ASSERT_TRUE(secure.wait_for_received(1, 1, EVENT_DEADLINE));
  EXPECT_EQ(secure.connection(1)->received, std::vector<std::string>{register_text("123-456-789")});
  secure.send_text(1, R"({"type":"offer","from":"987-654-321"})");
  auto offer = run(wait_for_message_from(*client, "offer", "987-654-321"));
  EXPECT_TRUE(offer);
}

}  // namespace
}  // namespace remote_desktop_core::network::signaling
