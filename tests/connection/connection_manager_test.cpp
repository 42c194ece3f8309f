#include "remote_desktop_core/connection/connection_manager.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"
#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"
#include "remote_desktop_core/network/webrtc_peer/peer_connection.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/network/webrtc_pair.hpp"
#include "tests/runtime/strand_gate.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_core::connection {
namespace {

using namespace std::chrono_literals;
using network::signaling::SignalingClient;
using network::signaling::SignalingMessage;
using network::signaling::StoppableResult;
using remote_desktop_tests::EVENT_DEADLINE;

constexpr std::string_view TARGET = "remote_desktop_core::connection";

std::string failure_text(const auto& result) {
  return result.has_error() ? result.error().text() : "success";
}

SignalingMessage message(std::string type, std::optional<std::string> from,
                         std::optional<std::string> payload_json = std::nullopt) {
  SignalingMessage m{std::move(type), std::move(from), std::nullopt, std::nullopt};
  if (payload_json)
    m.payload = json::parse(*payload_json).value();
  return m;
}

class ConnectionManagerTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime_.block_on(std::move(body));
  }

  // A client whose incoming queue the test fills itself; no connection.
  std::shared_ptr<SignalingClient> client_with_queue() {
    auto client = std::make_shared<SignalingClient>("ws://127.0.0.1:9/");
    auto channel = runtime::make_unbounded_channel<SignalingMessage>();
    queue_.emplace(std::move(channel.first));
    run(client->install_incoming(std::move(channel.second)));
    return client;
  }
  void push(SignalingMessage m) { ASSERT_EQ(queue_->try_send(std::move(m)), runtime::TrySend::ok); }

  log::CaptureSink sink_;
  runtime::Runtime runtime_{2, 2};
  std::optional<runtime::Sender<SignalingMessage>> queue_;
};

// Devices that report the slot's content at the moment they are destroyed.
template <class Interface>
struct Probe;

template <>
struct Probe<capture::ScreenCapturer> : capture::ScreenCapturer {
  std::function<void()> on_destroy;
  ~Probe() override { on_destroy(); }
  error::Result<capture::Frame> capture_frame() override { return capture::Frame{}; }
  std::uint32_t capturer_width() const override { return 1; }
  std::uint32_t capturer_height() const override { return 1; }
};

template <>
struct Probe<encode::VideoEncoder> : encode::VideoEncoder {
  std::function<void()> on_destroy;
  ~Probe() override { on_destroy(); }
  error::Result<std::vector<encode::EncodedFrame>> encode_frame(const capture::Frame&) override {
    return std::vector<encode::EncodedFrame>{};
  }
};

template <>
struct Probe<input::InputInjector> : input::InputInjector {
  std::function<void()> on_destroy;
  ~Probe() override { on_destroy(); }
  error::Result<void> inject_event(const input::InputEvent&) const override { return {}; }
  error::Result<std::string> get_clipboard_text() const override { return std::string(); }
  error::Result<void> set_clipboard_text(std::string_view) const override { return {}; }
};

template <class Interface, class Setter>
void check_release_before_store(ConnectionManager& manager, std::unique_ptr<Interface>& slot,
                                Setter set) {
  SCOPED_TRACE(typeid(Interface).name());
  std::vector<const Interface*> seen_at_destruction;
  auto make = [&] {
    auto probe = std::make_unique<Probe<Interface>>();
    probe->on_destroy = [&] { seen_at_destruction.push_back(slot.get()); };
    return probe;
  };
  auto first = make();
  const Interface* first_ptr = first.get();
  (manager.*set)(std::move(first));
  EXPECT_EQ(slot.get(), first_ptr);
  EXPECT_TRUE(seen_at_destruction.empty());

  auto second = make();
  const Interface* second_ptr = second.get();
  (manager.*set)(std::move(second));
  // The first one saw an empty slot: it was released before the second was stored.
  EXPECT_EQ(seen_at_destruction, std::vector<const Interface*>{nullptr});
  EXPECT_EQ(slot.get(), second_ptr);
  slot.reset();
}

TEST_F(ConnectionManagerTest, FreshManagerHasItsUrlTheEnvironmentsIceListAndEmptySlots) {
  const char* saved = std::getenv("TURN_URL");
  const std::optional<std::string> saved_url =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TURN_URL", "turn:relay.test:3478", 1);
  ConnectionManager manager = create_connection_manager("wss://signal.test/vantu/ws");
  const auto expected_ice = network::ice_servers_from_env();
  unsetenv("TURN_URL");
  if (saved_url)
    setenv("TURN_URL", saved_url->c_str(), 1);

  EXPECT_EQ(manager.signaling_url, "wss://signal.test/vantu/ws");
  EXPECT_EQ(manager.config.signaling_url, "wss://signal.test/vantu/ws");
  EXPECT_EQ(manager.config.ice_servers, expected_ice);
  EXPECT_EQ(manager.config.ice_servers.size(), 2u);
  EXPECT_NE(manager.cancel, nullptr);
  EXPECT_EQ(manager.signaling, nullptr);
  EXPECT_EQ(manager.capturer, nullptr);
  EXPECT_EQ(manager.encoder, nullptr);
  EXPECT_EQ(manager.injector, nullptr);
  EXPECT_EQ(manager.session, nullptr);
  EXPECT_EQ(manager.fps, 30u);
  EXPECT_TRUE(sink_.lines().empty());

  // Every manager gets a signal of its own.
  ConnectionManager other = create_connection_manager("ws://x");
  EXPECT_NE(other.cancel, manager.cancel);
}

TEST_F(ConnectionManagerTest, DeviceSettersReleaseTheOldObjectBeforeStoringTheNewOne) {
  ConnectionManager manager = create_connection_manager("ws://x");
  check_release_before_store(manager, manager.capturer, &ConnectionManager::set_capturer);
  check_release_before_store(manager, manager.encoder, &ConnectionManager::set_encoder);
  check_release_before_store(manager, manager.injector, &ConnectionManager::set_injector);
}

TEST_F(ConnectionManagerTest, FrameRateIsClampedToTenToSixty) {
  struct Case {
    std::uint32_t given, stored;
  };
  const Case cases[] = {{0, 10},  {9, 10},  {10, 10},
                        {11, 11}, {30, 30}, {59, 59},
                        {60, 60}, {61, 60}, {std::numeric_limits<std::uint32_t>::max(), 60}};
  ConnectionManager manager = create_connection_manager("ws://x");
  for (const Case& c : cases) {
    manager.set_frame_rate(c.given);
    EXPECT_EQ(manager.fps, c.stored) << c.given;
  }
}

TEST_F(ConnectionManagerTest, SetIceServersReplacesTheWholeList) {
  ConnectionConfig config{"ws://x", network::default_ice_servers()};
  const std::vector<network::IceServer> received = {{{"turn:r:1"}, "u", "p"}};
  set_ice_servers(config, received);
  EXPECT_EQ(config.ice_servers, received);
  EXPECT_EQ(config.signaling_url, "ws://x");
}

// A task that runs until aborted, holding `alive` so that its end shows on the receiver.
asio::awaitable<void> park(runtime::Sender<int> alive) {
  co_await runtime::sleep(1h);
  (void)alive;
}

// Whether every sender of `rx` went within the time-out.
asio::awaitable<bool> senders_gone(runtime::Receiver<int>& rx) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline limit(executor, EVENT_DEADLINE);
  std::stop_token token = limit.token();
  runtime::Recv<int> got = co_await rx.recv(std::move(token));
  co_return got.closed();
}

TEST_F(ConnectionManagerTest, EndSessionStopsTasksDropsTheReceiverClosesThePeerAndLogs) {
  struct Case {
    const char* what;
    bool tasks;
    bool video_rx;
  };
  const Case cases[] = {
      {"sharing session", true, false},
      {"viewing session", false, true},
      {"viewing session whose receiver was taken", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink_.clear();
    ConnectionManager manager = create_connection_manager("ws://x");
    auto [alive_tx, alive_rx] = runtime::make_channel<int>(1);
    auto [frames_tx, frames_rx] = runtime::make_channel<encode::EncodedFrame>(64);

    auto peer = run(network::webrtc_peer::create_offerer_peer({}));
    ASSERT_FALSE(peer.has_error()) << peer.error().text();
    ASSERT_NE(peer->peer_connection->webrtcbin(), nullptr);
    ActiveSession record{*peer, std::nullopt, std::nullopt, std::nullopt, {}};
    if (c.tasks) {
      record.sender_task = runtime_.spawn(park(alive_tx), "sender");
      record.pipeline_task = runtime_.spawn(park(alive_tx), "pipeline");
    }
    if (c.video_rx)
      record.video_rx.emplace(std::move(frames_rx));
    { auto unused = std::move(alive_tx); }
    manager.session = std::make_shared<runtime::AsyncMutex<ActiveSession>>(std::move(record));
    const std::weak_ptr<runtime::AsyncMutex<ActiveSession>> stored = manager.session;

    run(end_session(manager));

    EXPECT_EQ(manager.session, nullptr);
    EXPECT_TRUE(stored.expired());
    EXPECT_EQ(peer->peer_connection->webrtcbin(), nullptr) << "peer connection not closed";
    EXPECT_TRUE(run(senders_gone(alive_rx))) << "tasks still running";
    // A receiver that start_viewing took is not the session's to drop.
    EXPECT_EQ(frames_tx.closed(), c.video_rx);
    EXPECT_EQ(sink_.messages(TARGET), std::vector<std::string>{"Session disconnected"});

    // The slot is empty now: a second call does nothing.
    run(end_session(manager));
    EXPECT_EQ(sink_.count("Session disconnected"), 1u);
  }
}

TEST_F(ConnectionManagerTest, EndSessionWithoutSessionDoesNothing) {
  ConnectionManager manager = create_connection_manager("ws://x");
  run(end_session(manager));
  EXPECT_EQ(manager.session, nullptr);
  EXPECT_TRUE(sink_.lines().empty());
}

TEST_F(ConnectionManagerTest, SendInputEventNeedsAnOpenSessionChannel) {
  ConnectionManager manager = create_connection_manager("ws://x");
  auto result = run(send_input_event(manager, input::MouseWheel{1}));
  EXPECT_EQ(failure_text(result), "Connection error: Нет активной сессии");

  // A channel that is not open yet refuses the message at once.
  auto peer = run(network::webrtc_peer::create_offerer_peer({}));
  ASSERT_FALSE(peer.has_error()) << peer.error().text();
  manager.session = std::make_shared<runtime::AsyncMutex<ActiveSession>>(
      ActiveSession{*peer, std::nullopt, std::nullopt, std::nullopt, {}});
  result = run(send_input_event(manager, input::MouseWheel{1}));
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().kind(), error::ErrorKind::Network);
  EXPECT_TRUE(result.error().detail().starts_with("Failed to send input: "))
      << result.error().text();
  run(end_session(manager));
}

TEST_F(ConnectionManagerTest, SendInputEventSendsOneInputMessageToThePeer) {
  using namespace network::webrtc_peer::testing;
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect_pair();
    Recorder at_peer;
    network::webrtc_peer::set_message_handler(pair.answerer.data_channel, at_peer.handler());

    ConnectionManager manager = create_connection_manager("ws://x");
    manager.session = std::make_shared<runtime::AsyncMutex<ActiveSession>>(
        ActiveSession{pair.offerer, std::nullopt, std::nullopt, std::nullopt, {}});
    struct Case {
      input::InputEvent event;
      bool sent;
    };
    const Case cases[] = {
        {input::MouseMove{640, -3}, true},
        // Over the channel's message limit: refused, and the channel stays usable.
        {input::ClipboardSet{std::string(70000, 'x')}, false},
        {input::KeyDown{"a", {true, false, false, false}}, true},
    };
    for (const Case& c : cases) {
      Result<void> sent = co_await send_input_event(manager, c.event);
      if (c.sent) {
        EXPECT_EQ(failure_text(sent), "success");
      } else {
        EXPECT_TRUE(failure_text(sent).starts_with("Network error: Failed to send input: "))
            << failure_text(sent);
      }
    }
    runtime::Recv<std::vector<std::uint8_t>> first = co_await at_peer.next();
    runtime::Recv<std::vector<std::uint8_t>> second = co_await at_peer.next();
    EXPECT_EQ(std::string(first.value().begin(), first.value().end()),
              "\x02{\"MouseMove\":{\"x\":640,\"y\":-3}}");
    EXPECT_EQ(std::string(second.value().begin(), second.value().end()),
              "\x02{\"KeyDown\":{\"key\":\"a\",\"modifiers\":{\"ctrl\":true,\"alt\":false,"
              "\"shift\":false,\"meta\":false}}}");

    // After the session has ended the channel is gone: the send fails, nothing is queued.
    co_await close_pair(pair);
    const input::InputEvent wheel = input::MouseWheel{1};
    Result<void> late = co_await send_input_event(manager, wheel);
    EXPECT_TRUE(failure_text(late).starts_with("Network error: Failed to send input: "))
        << failure_text(late);
    co_await end_session(manager);
  }());
}

TEST_F(ConnectionManagerTest, WaitConnectRequestReturnsTheSenderExactlyAsReceived) {
  struct Case {
    const char* what;
    std::vector<SignalingMessage> queued;
    bool close_queue;
    std::string expected;  // the sender, or the error's text
  };
  const Case cases[] = {
      {"request with an empty payload",
       {message("connect-request", "123-456-789", "{}")},
       false,
       "123-456-789"},
      {"request without payload, other messages first",
       {message("ice-config", std::nullopt, R"({"iceServers":[]})"), message("offer", "1"),
        message("connect-request", " 123456789 ")},
       false,
       " 123456789 "},
      {"request without sender",
       {message("connect-request", std::nullopt, "{}")},
       false,
       "Connection error: connect-request без отправителя"},
      {"server refusal first",
       {message("error", std::nullopt, R"({"reason":"занято"})"),
        message("connect-request", "123-456-789")},
       false,
       "Network error: Сигналинг отказал: занято"},
      {"queue closed", {message("answer", "1")}, true, "Network error: Connection closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = client_with_queue();
    for (const SignalingMessage& m : c.queued)
      push(m);
    if (c.close_queue)
      queue_.reset();
    auto result = run(wait_connect_request(client));
    EXPECT_EQ(result.has_error() ? result.error().text() : *result, c.expected);
  }

  auto never_online = std::make_shared<SignalingClient>("ws://127.0.0.1:9/");
  EXPECT_EQ(failure_text(run(wait_connect_request(never_online))), "Network error: Not connected");
}

// A request that the signaling reader received before listening began, or that waited longer
// than the limit (the listening task was busy), finds its sender gone: it is dropped and the wait
// goes on. One made here, with no reception time, is answered.
TEST_F(ConnectionManagerTest, WaitConnectRequestDropsRequestsThatWaitedTooLong) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  auto request = [](std::string from, std::optional<Clock::time_point> received) {
    SignalingMessage m = message("connect-request", std::move(from), "{}");
    if (received)
      m.received_at = *received;
    return m;
  };
  struct Case {
    const char* what;
    std::vector<SignalingMessage> queued;
    ConnectRequestAge age;
    std::string expected;
    std::vector<std::string> dropped;  // the senders logged as left out
  };
  const Case cases[] = {
      {"fresh request", {request("A", now)}, {now - 1s, 5s}, "A", {}},
      {"older than the limit, then a fresh one",
       {request("A", now - 6s), request("B", now)},
       {now - 10s, 5s},
       "B",
       {"A"}},
      {"received before listening began",
       {request("A", now - 1s), request("B", now)},
       {now - 500ms, 5s},
       "B",
       {"A"}},
      {"no reception time", {request("A", std::nullopt)}, {now, 5s}, "A", {}},
      {"every request too old, then the queue closes",
       {request("A", now - 7s), request("B", now - 6s)},
       {now - 10s, 5s},
       "Network error: Connection closed",
       {"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink_.clear();
    auto client = client_with_queue();
    for (const SignalingMessage& m : c.queued)
      push(m);
    queue_.reset();
    auto result = run(wait_connect_request(client, c.age));
    EXPECT_EQ(result.has_error() ? result.error().text() : *result, c.expected);
    std::vector<std::string> dropped;
    for (const std::string& line : sink_.messages(TARGET)) {
      const std::string head = "Запрос на подключение от ";
      const std::string tail = " мс — пропускаем";
      EXPECT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
      dropped.push_back(line.substr(head.size(), line.find(' ', head.size()) - head.size()));
    }
    EXPECT_EQ(dropped, c.dropped);
  }
}

// The flows' wait for the peer's answer, cancellable. `registered` is set once the wait's
// registration on `cancel` is in place.
asio::awaitable<Result<SignalingMessage>> cancellable_answer(
    runtime::Notify& cancel, SignalingClient& client,
    std::shared_ptr<std::promise<void>> registered = nullptr) {
  auto wait = [&](std::stop_token stop) -> asio::awaitable<StoppableResult> {
    if (registered)
      registered->set_value();
    return network::signaling::wait_for_message_from(client, "answer", "A", std::move(stop));
  };
  co_return co_await run_cancellable(cancel, wait);
}

std::string type_or_error(const Result<SignalingMessage>& result) {
  return result.has_error() ? result.error().text() : result->type + " from " + *result->from;
}

// The answer wait running as a task of its own on `executor`.
struct AnswerWait {
  std::optional<Result<SignalingMessage>> outcome;
  std::optional<runtime::Task> task;

  static asio::awaitable<void> body(runtime::Notify& cancel, SignalingClient& client,
                                    std::shared_ptr<std::promise<void>> registered,
                                    std::optional<Result<SignalingMessage>>& outcome) {
    outcome = co_await cancellable_answer(cancel, client, std::move(registered));
  }

  // Returns once the wait has registered on `cancel`.
  void start(asio::any_io_executor executor, runtime::Notify& cancel, SignalingClient& client) {
    auto registered = std::make_shared<std::promise<void>>();
    std::future<void> waiting = registered->get_future();
    task = runtime::spawn(executor, body(cancel, client, registered, outcome), "answer wait");
    waiting.wait();
  }

  std::string finish() {
    if (!task->join_for(EVENT_DEADLINE))
      return "still waiting";
    return type_or_error(*outcome);
  }
};

TEST_F(ConnectionManagerTest, RunCancellableEndsAWaitWhenFiredDuringIt) {
  auto client = client_with_queue();
  runtime::Notify cancel;
  AnswerWait waiter;
  waiter.start(runtime_.executor(), cancel, *client);
  cancel.notify_waiters();
  EXPECT_EQ(waiter.finish(), "Connection error: Подключение отменено");
}

TEST_F(ConnectionManagerTest, RunCancellableIgnoresAFireBeforeItStarted) {
  auto client = client_with_queue();
  runtime::Notify cancel;
  cancel.notify_waiters();
  push(message("answer", "A", R"({"sdp":"v=0"})"));
  EXPECT_EQ(type_or_error(run(cancellable_answer(cancel, *client))), "answer from A");
}

TEST_F(ConnectionManagerTest, FireWinsOverAnAnswerThatArrivedBeforeTheWaiterRanAndLeavesItQueued) {
  auto client = client_with_queue();
  runtime::Notify cancel;
  AnswerWait waiter;
  waiter.start(runtime_.executor(), cancel, *client);
  // The waiter cannot run again until the gate on its strand opens; meanwhile both arrive.
  runtime::test::StrandGate gate(waiter.task->executor());
  gate.close();
  push(message("answer", "A", R"({"sdp":"v=0"})"));
  cancel.notify_waiters();
  gate.open();
  EXPECT_EQ(waiter.finish(), "Connection error: Подключение отменено");

  // The answer is still there for the next wait.
  EXPECT_EQ(type_or_error(run(cancellable_answer(cancel, *client))), "answer from A");
}

TEST_F(ConnectionManagerTest, RunCancellablePassesTheInnerOutcomeUnchanged) {
  auto client = client_with_queue();
  runtime::Notify cancel;
  push(message("offer", "A"));  // skipped by the wait
  push(message("error", std::nullopt, R"({"reason":"нет такого"})"));
  EXPECT_EQ(type_or_error(run(cancellable_answer(cancel, *client))),
            "Network error: Сигналинг отказал: нет такого");

  // The form whose wait gives a plain result: its error and its value pass unchanged too.
  struct Case {
    Result<int> inner;
    std::string expected;
  };
  const Case cases[] = {
      {CoreError::auth("Неверный пароль"), "Ошибка авторизации: Неверный пароль"},
      {7, "7"},
  };
  for (const Case& c : cases) {
    auto result = run([&]() -> asio::awaitable<Result<int>> {
      auto wait = [&](std::stop_token) -> asio::awaitable<Result<int>> { co_return c.inner; };
      co_return co_await run_cancellable(cancel, wait);
    }());
    EXPECT_EQ(result.has_error() ? result.error().text() : std::to_string(*result), c.expected);
  }
}

// A verdict-like wait: it reports a stop as an error of its own.
asio::awaitable<Result<int>> verdict_wait(runtime::Notify& cancel,
                                          std::shared_ptr<std::promise<void>> registered) {
  auto wait = [&](std::stop_token stop) -> asio::awaitable<Result<int>> {
    registered->set_value();
    runtime::WaitStatus slept = co_await runtime::sleep(1h, std::move(stop));
    if (slept == runtime::WaitStatus::stopped)
      co_return CoreError::auth("stopped");
    co_return 1;
  };
  co_return co_await run_cancellable(cancel, wait);
}

TEST_F(ConnectionManagerTest, PlainResultWaitEndedByTheFireGivesTheCancellation) {
  runtime::Notify cancel;
  auto registered = std::make_shared<std::promise<void>>();
  std::future<void> waiting = registered->get_future();
  std::future<Result<int>> outcome = std::async(
      std::launch::async, [&] { return runtime_.block_on(verdict_wait(cancel, registered)); });
  waiting.wait();
  cancel.notify_waiters();
  ASSERT_EQ(outcome.wait_for(EVENT_DEADLINE), std::future_status::ready);
  Result<int> result = outcome.get();
  EXPECT_EQ(result.has_error() ? result.error().text() : "value",
            "Connection error: Подключение отменено");
}

TEST_F(ConnectionManagerTest, AfterAWaitEndsItsRegistrationNoLongerReactsToFires) {
  auto client = client_with_queue();
  runtime::Notify cancel;
  push(message("answer", "A"));
  EXPECT_EQ(type_or_error(run(cancellable_answer(cancel, *client))), "answer from A");
  cancel.notify_waiters();

  // An aborted wait withdraws its registration as well (a stale one would touch a dead frame).
  AnswerWait aborted;
  aborted.start(runtime_.executor(), cancel, *client);
  aborted.task->abort();
  ASSERT_TRUE(aborted.task->join_for(EVENT_DEADLINE));
  EXPECT_FALSE(aborted.outcome.has_value());
  cancel.notify_waiters();

  AnswerWait next;
  next.start(runtime_.executor(), cancel, *client);
  push(message("answer", "A", R"({"sdp":"v=0"})"));
  EXPECT_EQ(next.finish(), "answer from A");
}

}  // namespace
}  // namespace remote_desktop_core::connection
