/*
 * Tests run the signaling reader task against a fake WebSocket connector and check the log lines
 * captured for the signaling target. The fixture's connect() queues a fake connection, goes online
 * with a shortened back-off and subscribes to the online status. Tests then push frames into the
 * fake and take what the client queues with signaling_recv. They cover skipping unparsable and
 * binary frames, and dropping messages whose sender fails the peer-ID check. They also follow each
 * kind of connection loss through going offline, a doubling capped back-off, registering again and
 * coming back online, and check that releasing the client ends the task without more attempts.
 */
#include "remote_desktop_core/network/signaling/signaling_reader.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/network/fake_websocket.hpp"
#include "tests/network/signaling_test_support.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::network::signaling {
namespace {

using remote_desktop_tests::EVENT_DEADLINE;

// lines() keeps only this target, so log lines from other parts do not affect the expected lists.
constexpr std::string_view TARGET = "remote_desktop_core::network::signaling";
constexpr const char* URL = "ws://signaling.test/vantu/ws";
// These are the exact bytes sent on every successful connection, with the ID set in connect().
constexpr const char* REGISTER =
    R"({"type":"register","from":"123-456-789","to":null,"payload":null})";

// The reader task over fake connections, with back-off shortened from 1 s .. 30 s to
// 5 ms .. 150 ms.
class SignalingReader : public ::testing::Test {
 protected:
  // The connection is queued before go_online so its first attempt finds it, and the ID is set
  // first so the registration carries it. The status observer is subscribed only after going
  // online.
  void connect(ReconnectBackoff backoff = {5ms, 150ms}) {
    connector->add(first);
    client = std::make_unique<SignalingClient>(URL, connector);
    client->set_own_id("123-456-789");
    auto online = runtime.block_on(go_online(*client, runtime.executor(), backoff));
    ASSERT_TRUE(online) << online.error();
    observer.emplace(client->subscribe_online_status());
  }

  std::vector<std::string> lines() const { return sink.messages(TARGET); }

  bool status_becomes(bool value) { return runtime.block_on(wait_for_status(*observer, value)); }

  // The next queued message, or a failure once the long deadline has passed: a message dropped
  // by mistake fails the test instead of hanging it.
  Result<SignalingMessage> next_within() {
    // The deadline's token stops signaling_recv after EVENT_DEADLINE, and a stopped wait is turned
    // into a network error that the test can print.
    auto bounded = [this]() -> asio::awaitable<Result<SignalingMessage>> {
      asio::any_io_executor executor = co_await asio::this_coro::executor;
      runtime::Deadline limit(executor, EVENT_DEADLINE);
      std::stop_token token = limit.token();
      StoppableResult got = co_await signaling_recv(*client, std::move(token));
      if (!got)
        co_return CoreError::network("nothing came in time");
      co_return std::move(*got);
    };
    return runtime.block_on(bounded());
  }

  // Members are destroyed in reverse order, so observer and client go before the connections, the
  // sink and the runtime they were started with.
  runtime::Runtime runtime{2, 1};
  log::CaptureSink sink;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<FakeConnection> first = std::make_shared<FakeConnection>();
  std::unique_ptr<SignalingClient> client;
  std::optional<runtime::WatchReceiver<bool>> observer;
};

// Of the four frames, only the two JSON text frames are queued, in arrival order. "not json" is
// logged once as a parse failure. The binary frame leaves no signaling log line.
TEST_F(SignalingReader, QueuesEnvelopesAndSkipsWhatIsNone) {
  connect();
  // The timestamp is taken before any frame is pushed, so each received_at must fall between it
  // and the later reading.
  const auto before = std::chrono::steady_clock::now();
  first->push_text(R"({"type":"ice-config","payload":{"iceServers":[]}})");
  first->push_text("not json");
  first->push({WebSocketEvent::Kind::binary, R"({"type":"offer"})"});
  first->push_text(R"({"type":"offer","from":"111-111-111"})");
  auto ice = runtime.block_on(signaling_recv(*client));
  ASSERT_TRUE(ice);
  EXPECT_EQ(ice->type, "ice-config");
  auto offer = runtime.block_on(signaling_recv(*client));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->from, "111-111-111");
  // Each stamped as it was read, for the waits that drop what waited too long.
  const auto after = std::chrono::steady_clock::now();
  for (const SignalingMessage* read : {&*ice, &*offer}) {
    EXPECT_GE(read->received_at, before);
    EXPECT_LE(read->received_at, after);
  }

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         std::string("Connecting to signaling server at ") + URL,
                         "Registered with signaling server as 123-456-789",
                         "Failed to parse signaling message: expected ident at line 1 column 2",
                     }));
  const auto all = sink.lines();
  const auto warnings = std::count_if(all.begin(), all.end(), [](const log::CapturedLine& l) {
    return l.level == log::Level::warn;
  });
  // The warning count spans every target, so the parse failure is the only warning and the binary
  // frame raised none.
  EXPECT_EQ(warnings, 1);
  // Nothing but the registration was sent, and bad input did not drop the connection, so the
  // status stays online.
  EXPECT_EQ(first->sent(), std::vector<std::string>{REGISTER});
  EXPECT_TRUE(observer->borrow());
}

// A request, offer or answer from anything but a peer ID is dropped as it arrives, with one WARN
// that quotes at most 32 bytes of it; the reader goes on. What no flow reads passes: the
// server's own "from", and every "to".
TEST_F(SignalingReader, DropsMessagesFromNoPeerIdWhereAFlowReadsTheSender) {
  // The first two frames fail the check: one has a 1 MiB sender and the other a sender with a
  // newline. The last three pass. One is an error from "server", one an ice-config from "", and
  // one an offer whose "to" is not in ID form.
  connect();
  const std::string huge(1 << 20, 'x');
  first->push_text(R"({"type":"connect-request","from":")" + huge + R"(","to":"123-456-789"})");
  first->push_text(R"({"type":"answer","from":"111-111-111\n","to":"123-456-789"})");
  first->push_text(R"({"type":"error","from":"server","payload":{"reason":"busy"}})");
  first->push_text(R"({"type":"ice-config","from":"","to":"*","payload":{}})");
  first->push_text(R"({"type":"offer","from":"111-111-111","to":"123456789"})");
  // Had a dropped message been queued, it would come first and the type comparison would fail.
  for (const char* type : {"error", "ice-config", "offer"}) {
    auto passed = next_within();
    ASSERT_TRUE(passed) << type << ": " << passed.error();
    EXPECT_EQ(passed->type, type);
  }
  const std::vector<std::string> logged = lines();
  // The four lines are the two from connecting and one warning for each dropped message.
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[2], "Сообщение сигналинга отброшено: \"from\" не ID пира: \"" +
                           std::string(32, 'x') + "\"… (1048576 байт)");
  EXPECT_EQ(logged[3], R"(Сообщение сигналинга отброшено: "from" не ID пира: "111-111-111\x0a")");
  EXPECT_TRUE(observer->borrow());
}

// A LossCase pairs the event that ends the connection with the lines that event alone should log.
struct LossCase {
  const char* name;
  WebSocketEvent event;
  std::vector<std::string> logged;  // between the loss and the first back-off warning
};

// A close frame and an error each log one line, while a plain end of stream logs nothing before
// the back-off warning.
TEST_F(SignalingReader, AfterEveryKindOfLossItGoesOfflineAndReconnects) {
  const LossCase cases[] = {
      {"close frame", {WebSocketEvent::Kind::close, {}}, {"Сигналинг закрыл соединение"}},
      {"error",
       {WebSocketEvent::Kind::error, "connection reset"},
       {"WebSocket error: connection reset"}},
      {"end of stream", {WebSocketEvent::Kind::end, {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    // Each case gets a fresh connection and client, which is released at the end of the loop
    // before the next case.
    first = std::make_shared<FakeConnection>();
    // With a minimum and maximum of 200 ms, every wait logs "200ms", so the expected text does not
    // depend on the attempt count.
    connect({200ms, 200ms});
    // The reconnection waits for the second connection, so the client stays offline while the
    // test looks, however long that takes.
    connector->hold_attempts();
    // The offer is pushed before the loss event, so it is read before the connection ends.
    first->push_text(R"({"type":"offer","from":"111-111-111"})");
    first->push(c.event);
    ASSERT_TRUE(status_becomes(false));
    ASSERT_TRUE(
        sink.wait_for("Нет связи с сигналингом, следующая попытка через 200ms", EVENT_DEADLINE));
    // A send while offline fails at once with "Not connected" and is not held for the next
    // connection.
    auto sent = runtime.block_on(send_message(*client, "answer", "111-111-111", json::Object{}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "Network error: Not connected");

    // Adding the second connection lets the held attempt go on.
    auto second = std::make_shared<FakeConnection>();
    connector->add(second);
    ASSERT_TRUE(status_becomes(true));
    std::vector<std::string> expected = c.logged;
    expected.insert(expected.end(), {
                                        "Нет связи с сигналингом, следующая попытка через 200ms",
                                        std::string("Connecting to signaling server at ") + URL,
                                        "Registered with signaling server as 123-456-789",
                                        "Сигналинг снова на связи",
                                    });
    auto after = lines();
    after.erase(after.begin(), after.begin() + 2);  // the first connection and registration
    EXPECT_EQ(after, expected);
    // The new connection gets its own registration.
    EXPECT_EQ(second->sent(), std::vector<std::string>{REGISTER});
    // The first connection still holds only its registration, so the failed send reached no
    // socket.
    EXPECT_EQ(first->sent().size(), 1u);
    // The message read before the loss is still delivered; the new connection is used.
    auto offer = runtime.block_on(wait_for_message_from(*client, "offer", "111-111-111"));
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(runtime.block_on(send_message(*client, "answer", "111-111-111", json::Object{})));
    // The answer went out on the new connection, after its registration.
    EXPECT_EQ(second->sent().size(), 2u);
    client.reset();
  }
}

// There are six refused attempts, then a good one. The waits are 5, 10, 20, 40 and 80 ms, then 160
// ms capped to 150, then 150 again: seven in all, one after the loss and one after each failure.
// After reconnecting, the next loss starts again at 5 ms.
TEST_F(SignalingReader, BacksOffDoublingToTheCapAndStartsOverAfterAReconnection) {
  connect();
  for (int i = 0; i < 6; ++i)
    connector->add_failure();
  auto second = std::make_shared<FakeConnection>();
  connector->add(second);
  first->end();
  ASSERT_TRUE(sink.wait_for("Сигналинг снова на связи", EVENT_DEADLINE));
  const auto until_reconnected = lines();
  // Clearing here means later lines come only from the second loss.
  sink.clear();
  // With no connection left queued, the next attempt is refused, and the wait that follows is the
  // 10 ms one awaited next.
  second->end();
  ASSERT_TRUE(
      sink.wait_for("Нет связи с сигналингом, следующая попытка через 10ms", EVENT_DEADLINE));
  // Releasing the client stops further attempts before the counted lines are read.
  client.reset();

  std::vector<std::string> backoffs;
  std::vector<std::string> outcomes;
  for (const auto& line : until_reconnected) {
    if (line.starts_with("Нет связи"))
      backoffs.push_back(line.substr(line.rfind(' ') + 1));
    if (line.starts_with("Переподключиться"))
      outcomes.push_back(line);
  }
  EXPECT_EQ(backoffs,
            (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "150ms", "150ms"}));
  EXPECT_EQ(outcomes, std::vector<std::string>(6,
                                               "Переподключиться не вышло: Network error: "
                                               "WebSocket connection failed: connection "
                                               "refused"));
  EXPECT_EQ(until_reconnected.back(), "Сигналинг снова на связи");
  auto after = lines();
  // Only the first four lines after the second loss are compared, which shows the back-off started
  // again at 5 ms.
  after.resize(4);
  EXPECT_EQ(after, (std::vector<std::string>{
                       "Нет связи с сигналингом, следующая попытка через 5ms",
                       std::string("Connecting to signaling server at ") + URL,
                       "Переподключиться не вышло: Network error: WebSocket connection failed: "
                       "connection refused",
                       "Нет связи с сигналингом, следующая попытка через 10ms",
                   }));
  // Every attempt, the refused ones included, used the configured URL.
  for (const auto& url : connector->urls())
    EXPECT_EQ(url, URL);
}

// A 10 s back-off means the client is released well before any next attempt could start.
TEST_F(SignalingReader, ReleasingTheClientDuringTheBackOffEndsTheTaskWithoutAnAttempt) {
  connect({10s, 30s});
  first->end();
  ASSERT_TRUE(
      sink.wait_for("Нет связи с сигналингом, следующая попытка через 10s", EVENT_DEADLINE));
  // The test keeps a copy of the status receiver to wait on. The fixture's own receiver is reset,
  // so no other receiver remains when the client is released.
  auto watcher = *observer;
  observer.reset();
  client.reset();
  ASSERT_TRUE(runtime.block_on(wait_for_released(std::move(watcher))));
  // Only the first connection was ever tried, and no line was logged after the back-off warning.
  EXPECT_EQ(connector->urls().size(), 1u);
  EXPECT_EQ(lines().back(), "Нет связи с сигналингом, следующая попытка через 10s");
}

// Releasing a connected client ends the reader without any line beyond those from connecting.
TEST_F(SignalingReader, AnAbortedReaderStopsSilently) {
  connect();
  auto watcher = *observer;
  observer.reset();
  client.reset();
  ASSERT_TRUE(runtime.block_on(wait_for_released(std::move(watcher))));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         std::string("Connecting to signaling server at ") + URL,
                         "Registered with signaling server as 123-456-789",
                     }));
  EXPECT_EQ(connector->urls().size(), 1u);
}

// Whole seconds are written as "Ns", and everything else in milliseconds, so 1500 ms stays
// "1500ms" rather than a fraction of a second.
TEST(BackoffText, WholeSecondsAsTheLogWritesThem) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {1s, "1s"},   {2s, "2s"},   {4s, "4s"},     {8s, "8s"},
      {16s, "16s"}, {30s, "30s"}, {10ms, "10ms"}, {1500ms, "1500ms"},
  };
  for (const auto& [backoff, text] : cases)
    EXPECT_EQ(format_backoff(backoff), text);
}

}  // namespace
}  // namespace remote_desktop_core::network::signaling
