#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_core/connection/go_online.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/signaling/signaling_client.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/commands/command_harness.hpp"
#include "tests/commands/fake_devices.hpp"
#include "tests/e2e/eventually.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/signaling_server.hpp"

namespace remote_desktop_app::commands::testing {
namespace {

using remote_desktop_core::e2e::eventually;
using remote_desktop_tests::EVENT_DEADLINE;

using remote_desktop_tests::SignalingServer;

constexpr core::connection::SessionId OWN_ID = 123456789;
constexpr std::string_view OWN_ID_TEXT = "123-456-789";

// The connection-layer messages in order.
std::vector<std::string> command_lines(const core::log::CaptureSink& log) {
  return log.messages("remote_desktop_app::commands::connection");
}

class OnlineCommandsTest : public ::testing::Test {
 protected:
  HarnessOptions options(bool password = true) {
    HarnessOptions o;
    o.signaling_url = server_.url("/vantu/ws");
    o.session_id = OWN_ID;
    if (password)
      o.password_hash = "$argon2id$stand-in";
    o.commands.devices = fake_devices(shop_);
    // No "ice-config" comes from this server: do not wait 5 s for it.
    o.commands.go_online.ice_config_timeout = 50ms;
    o.commands.go_online.backoff = {50ms, 50ms};
    return o;
  }

  // Runs the go-online step on `harness`'s manager directly, as share_screen and start_viewing
  // do before their flows.
  static void connect_manager(CommandHarness& harness, const std::string& own_id) {
    auto manager = harness.state().connection_manager->try_lock();
    ASSERT_TRUE(manager);
    core::connection::GoOnlineOptions quick;
    quick.ice_config_timeout = 50ms;
    auto step = core::connection::connect_signaling(own_id, **manager, quick);
    ASSERT_FALSE(harness.runtime().block_on(std::move(step)).has_error());
  }

  // Waits until the online status of the manager's client reads `online`.
  bool client_status_becomes(CommandHarness& harness, bool online) {
    std::optional<core::runtime::WatchReceiver<bool>> status;
    {
      auto manager = harness.state().connection_manager->try_lock();
      if (!manager || !(*manager)->signaling)
        return false;
      status = (*manager)->signaling->subscribe_online_status();
    }
    return harness.runtime().block_on(
        [](core::runtime::WatchReceiver<bool> rx, bool wanted) -> boost::asio::awaitable<bool> {
          boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
          core::runtime::Deadline limit(executor, EVENT_DEADLINE);
          while (rx.borrow() != wanted) {
            std::stop_token token = limit.token();
            const core::runtime::WaitStatus changed = co_await rx.changed(std::move(token));
            if (changed != core::runtime::WaitStatus::ok)
              co_return false;
          }
          co_return true;
        }(std::move(*status), online));
  }

  core::log::CaptureSink log_;
  std::shared_ptr<FakeDeviceShop> shop_ = std::make_shared<FakeDeviceShop>();
  SignalingServer server_;
};

TEST_F(OnlineCommandsTest, WithoutPasswordNothingIsContacted) {
  CommandHarness harness(options(false));
  EXPECT_EQ(harness.call("go_online"), Answer::reject("Сначала задайте пароль доступа"));
  EXPECT_EQ(harness.call("is_listening"), Answer::json("false"));
  EXPECT_EQ(harness.call("signaling_online"), Answer::json("false"));
  EXPECT_TRUE(server_.connections().empty());
  EXPECT_TRUE(log_.lines().empty());

  HarnessOptions unreachable = options(false);
  unreachable.signaling_url = "ws://127.0.0.1:1/vantu/ws";
  CommandHarness offline(unreachable);
  EXPECT_EQ(offline.call("go_online"), Answer::reject("Сначала задайте пароль доступа"));
}

// An unusable SIGNALING_URL: every start is refused before anything is tried, in the words of the
// start-up warning, which name the variable and what is wrong with it.
TEST_F(OnlineCommandsTest, AnUnusableUrlIsRefusedInTheWordsOfTheWarning) {
  const struct {
    const char* url;
    std::string refusal;
  } urls[] = {
      {"ws://[::1", R"(SIGNALING_URL "ws://[::1" не подходит: invalid URL: the `[` of an IP )"
                    "address is never closed by `]`"},
      {"host:8765", R"(SIGNALING_URL "host:8765" не подходит: invalid URL: it does not begin )"
                    "with a scheme such as ws:// or wss://"},
      {"", R"(SIGNALING_URL "" не подходит: invalid URL: the value is empty)"},
  };
  const std::pair<const char*, const char*> starts[] = {
      {"go_online", "{}"},
      {"start_viewing", R"({"peerId":"555-000-111","password":"pw"})"},
      {"share_screen", R"({"peerId":"555-000-111"})"},
  };
  for (const auto& u : urls) {
    HarnessOptions malformed = options();
    malformed.signaling_url = u.url;
    CommandHarness harness(malformed);
    for (const auto& [command, args] : starts) {
      SCOPED_TRACE(std::string(command) + " on " + u.url);
      EXPECT_EQ(harness.call(command, args), Answer::reject(u.refusal));
    }
    EXPECT_EQ(harness.call("is_listening"), Answer::json("false"));
    EXPECT_EQ(log_.count("Connecting to signaling server at " + std::string(u.url)), 0u);
  }
}

// A failed go-online step starts and stops nothing; the next call tries again.
TEST_F(OnlineCommandsTest, UnreachableServerIsReportedAndRetried) {
  CommandHarness harness(options());
  server_.set_accepting(false);
  const Answer refused = harness.call("go_online");
  EXPECT_EQ(refused.kind, Answer::Kind::reject);
  EXPECT_TRUE(refused.text.starts_with("Network error: WebSocket connection failed: ")) << refused;
  EXPECT_EQ(harness.call("is_listening"), Answer::json("false"));
  EXPECT_EQ(harness.call("signaling_online"), Answer::json("false"));
  EXPECT_TRUE(command_lines(log_).empty());

  server_.set_accepting(true);
  EXPECT_EQ(harness.call("go_online"), Answer::json("\"Online\""));
  EXPECT_EQ(harness.call("is_listening"), Answer::json("true"));
  EXPECT_EQ(harness.call("signaling_online"), Answer::json("true"));
  const std::optional<int> registered = server_.wait_for_registration(1, EVENT_DEADLINE);
  ASSERT_TRUE(registered);
  EXPECT_EQ(server_.connection(*registered)->registered_id, std::string(OWN_ID_TEXT));
}

// A second go_online reuses the connection and replaces the listening task; go_offline stops
// the one task there is, and requests that arrive meanwhile wait for the next go_online.
TEST_F(OnlineCommandsTest, GoOnlineTwiceKeepsOneConnectionAndOneTask) {
  shop_->capturer_fails = "нет экрана";  // each served request ends at the preparation
  CommandHarness harness(options());
  EXPECT_EQ(harness.call("go_online"), Answer::json("\"Online\""));
  EXPECT_EQ(harness.call("go_online"), Answer::json("\"Online\""));
  EXPECT_EQ(harness.call("is_listening"), Answer::json("true"));
  EXPECT_EQ(server_.connections().size(), 1u);

  EXPECT_EQ(harness.call("go_offline"), Answer::json("null"));
  EXPECT_EQ(harness.call("go_offline"), Answer::json("null"));
  EXPECT_EQ(harness.call("is_listening"), Answer::json("false"));
  EXPECT_EQ(harness.call("signaling_online"), Answer::json("true"));

  // A viewer asks while nobody listens: no stopped task takes the request, and the connection
  // stays registered. Whether that request is dropped once listening is back depends on whether
  // it reached this side before listening began (the manager's tests cover both); the next one
  // is served by the one new task.
  SignalingServer& server = server_;
  const std::optional<int> own = server.wait_for_registration(1, EVENT_DEADLINE);
  ASSERT_TRUE(own);
  CommandHarness viewer_side(options());
  connect_manager(viewer_side, "555-000-111");
  const auto ask = [&] {
    auto manager = viewer_side.state().connection_manager->try_lock();
    ASSERT_TRUE(manager);
    auto request = core::network::signaling::send_message(
        *(*manager)->signaling, "connect-request", std::string(OWN_ID_TEXT), core::json::Object{});
    ASSERT_TRUE(viewer_side.runtime().block_on(std::move(request)));
  };
  ask();
  // Register and the request, received from the viewer's connection and relayed to ours.
  ASSERT_TRUE(server.wait_for_received(*own + 1, 2, EVENT_DEADLINE));
  EXPECT_EQ(log_.count("Входящий запрос от 555-000-111"), 0u) << "a stopped task took it";
  EXPECT_EQ(harness.call("go_online"), Answer::json("\"Online\""));
  ask();
  ASSERT_TRUE(
      log_.wait_for("Не удалось подготовить захват: Capture error: нет экрана", EVENT_DEADLINE));
  std::vector<std::string> lines = command_lines(log_);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"Режим ожидания включён", "Режим ожидания включён",
                                      "Режим ожидания выключен"}));
  // The new task may take a waiting request before go_online has logged.
  std::erase(lines, "Режим ожидания включён");
  lines.resize(3);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Режим ожидания выключен", "Входящий запрос от 555-000-111",
                                      "Не удалось подготовить захват: Capture error: нет экрана"}));
  EXPECT_EQ(server_.connections().size(), 2u);
}

// The manager already holds a client (as after start_viewing or share_screen): go_online opens
// no connection and moves the listening task and the status to it.
TEST_F(OnlineCommandsTest, GoOnlineReusesTheManagersClient) {
  CommandHarness harness(options());
  connect_manager(harness, std::string(OWN_ID_TEXT));
  EXPECT_EQ(harness.call("go_online"), Answer::json("\"Online\""));
  EXPECT_EQ(server_.connections().size(), 1u);
  EXPECT_EQ(harness.call("signaling_online"), Answer::json("true"));
}

// The task ends by itself when the server refuses; its handle stays but is_listening says no.
TEST_F(OnlineCommandsTest, IsListeningTurnsFalseWhenTheTaskEnds) {
  CommandHarness harness(options());
  EXPECT_EQ(harness.call("go_online"), Answer::json("\"Online\""));
  const std::optional<int> own = server_.wait_for_registration(1, EVENT_DEADLINE);
  ASSERT_TRUE(own);
  ASSERT_TRUE(server_.send_error(*own, "сервер уходит"));
  {
    auto slot = harness.state().listener_task.try_lock();
    ASSERT_TRUE(slot && (*slot)->has_value());
    ASSERT_TRUE((**slot)->task.join_for(EVENT_DEADLINE));
    EXPECT_TRUE((*slot)->has_value()) << "the finished task's handle stays";
  }
  EXPECT_EQ(harness.call("is_listening"), Answer::json("false"));
  EXPECT_EQ(harness.call("signaling_online"), Answer::json("true"));
  EXPECT_EQ(harness.call("go_offline"), Answer::json("null"));
  EXPECT_EQ(command_lines(log_),
            (std::vector<std::string>{
                "Режим ожидания включён",
                "Режим ожидания прерван: Network error: Сигналинг отказал: сервер уходит",
                "Режим ожидания выключен"}));
}

// Each way the task ends without go_offline, which the page learns through is_listening.
TEST_F(OnlineCommandsTest, IsListeningSaysNoWhicheverWayTheTaskEndedByItself) {
  struct Case {
    const char* name;
    std::string message;
    const char* logged;
  };
  const Case cases[] = {
      {"server error", SignalingServer::error_message("сервер уходит"),
       "Режим ожидания прерван: Network error: Сигналинг отказал: сервер уходит"},
      {"request without sender", R"({"type":"connect-request","from":null,"to":null,"payload":{}})",
       "Режим ожидания прерван: Connection error: connect-request без отправителя"},
  };
  int registrations = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    CommandHarness harness(options());
    EXPECT_EQ(harness.call("go_online"), Answer::json("\"Online\""));
    const std::optional<int> own = server_.wait_for_registration(++registrations, EVENT_DEADLINE);
    ASSERT_TRUE(own);
    EXPECT_EQ(harness.call("is_listening"), Answer::json("true"));
    ASSERT_TRUE(server_.send_text(*own, c.message));
    ASSERT_TRUE(log_.wait_for(c.logged, EVENT_DEADLINE));
    {
      auto slot = harness.state().listener_task.try_lock();
      ASSERT_TRUE(slot && (*slot)->has_value());
      ASSERT_TRUE((**slot)->task.join_for(EVENT_DEADLINE));
    }
    EXPECT_EQ(harness.call("is_listening"), Answer::json("false"));
  }
}

// The page calls go_online each time its connection screen comes back, also while a request is
// on its way through the listening task: a set-up holds the manager, go_online waits for it
// ahead of the task, and the task takes the next request meanwhile. That request is served,
// each time.
TEST_F(OnlineCommandsTest, GoOnlineWhileARequestWaitsForTheManagerLeavesItServed) {
  // A served request ends at the preparation, under the manager, before any peer connection.
  shop_->capturer_fails = "нет экрана";
  CommandHarness harness(options());
  EXPECT_EQ(harness.call("go_online"), Answer::json("\"Online\""));
  const std::optional<int> own = server_.wait_for_registration(1, EVENT_DEADLINE);
  ASSERT_TRUE(own);
  CommandHarness viewer_side(options());
  connect_manager(viewer_side, "555-000-111");
  const std::string served = "Не удалось подготовить захват: Capture error: нет экрана";
  constexpr std::size_t TRIES = 10;
  std::size_t received = 1;  // the registration
  for (std::size_t i = 1; i <= TRIES; ++i) {
    SCOPED_TRACE(i);
    {
      auto busy = harness.state().connection_manager->try_lock();
      ASSERT_TRUE(busy);
      std::shared_ptr<AnswerRecorder> online = harness.start("go_online");
      // Time for go_online to queue for the manager ahead of the task; should it come later,
      // the task goes first, the harmless order.
      std::this_thread::sleep_for(50ms);
      auto manager = viewer_side.state().connection_manager->try_lock();
      ASSERT_TRUE(manager);
      auto request =
          core::network::signaling::send_message(*(*manager)->signaling, "connect-request",
                                                 std::string(OWN_ID_TEXT), core::json::Object{});
      ASSERT_TRUE(viewer_side.runtime().block_on(std::move(request)));
      ASSERT_TRUE(server_.wait_for_received(*own + 1, ++received, EVENT_DEADLINE));
      ASSERT_TRUE(eventually([&] { return log_.count("Входящий запрос от 555-000-111") == i; },
                             EVENT_DEADLINE));
      EXPECT_FALSE(online->wait(0ms)) << "go_online did not wait for the manager";
    }
    ASSERT_TRUE(eventually([&] { return log_.count(served) == i; }, EVENT_DEADLINE))
        << "the request taken was turned away";
  }
  EXPECT_EQ(harness.call("is_listening"), Answer::json("true"));
  EXPECT_EQ(log_.count("Режим ожидания включён"), TRIES + 1);
}

// A request whose sender is no peer ID is dropped as it arrives: nobody is offered to, the log
// gets one short line for it, and the task serves the next request.
TEST_F(OnlineCommandsTest, ARequestFromNoPeerIdIsDroppedAndListeningGoesOn) {
  shop_->capturer_fails = "нет экрана";  // a served request ends at the preparation
  CommandHarness harness(options());
  EXPECT_EQ(harness.call("go_online"), Answer::json("\"Online\""));
  const std::optional<int> own = server_.wait_for_registration(1, EVENT_DEADLINE);
  ASSERT_TRUE(own);
  const std::string huge(1 << 20, '9');
  ASSERT_TRUE(server_.send_text(
      *own, R"({"type":"connect-request","from":")" + huge + R"(","to":"123-456-789"})"));
  ASSERT_TRUE(server_.send_text(
      *own, R"({"type":"connect-request","from":"555-000-111","to":"123-456-789"})"));
  ASSERT_TRUE(
      log_.wait_for("Не удалось подготовить захват: Capture error: нет экрана", EVENT_DEADLINE));
  EXPECT_EQ(command_lines(log_),
            (std::vector<std::string>{"Режим ожидания включён", "Входящий запрос от 555-000-111",
                                      "Не удалось подготовить захват: Capture error: нет экрана"}));
  std::size_t logged = 0;
  for (const core::log::CapturedLine& line : log_.lines())
    logged += line.message.size();
  EXPECT_LT(logged, 4096u);
  EXPECT_EQ(log_.count("Сообщение сигналинга отброшено: \"from\" не ID пира: \"" +
                       std::string(32, '9') + "\"… (1048576 байт)"),
            1u);
  EXPECT_EQ(harness.call("is_listening"), Answer::json("true"));
}

// A start that fails is logged at WARN with the text the page gets.
TEST_F(OnlineCommandsTest, FailedStartsAreLoggedWithTheirError) {
  const struct {
    const char* command;
    const char* args;
    std::string logged;
  } cases[] = {
      {"start_viewing", R"({"peerId":"555-000-111","password":"pw"})",
       "Не удалось подключиться к экрану пира 555-000-111: "},
      {"share_screen", R"({"peerId":"555-000-111"})", "Не удалось отдать экран пиру 555-000-111: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    log_.clear();
    HarnessOptions quick = options();
    // Nobody offers as 555-000-111; a share ends at its preparation, before any peer connection.
    quick.commands.viewing.offer_timeout = 100ms;
    shop_->capturer_fails = "нет экрана";
    CommandHarness harness(quick);
    const Answer failed = harness.call(c.command, c.args);
    ASSERT_EQ(failed.kind, Answer::Kind::reject) << failed;
    std::vector<std::string> warnings;
    for (const core::log::CapturedLine& line : log_.lines()) {
      if (line.level == core::log::Level::warn &&
          line.target == "remote_desktop_app::commands::connection")
        warnings.push_back(line.message);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{c.logged + failed.text});
  }
}

// A server that signs its own messages: go_online takes its ICE list as soon as it comes, and a
// start toward a peer it does not know fails with its refusal at once, not at the offer's limit.
TEST_F(OnlineCommandsTest, ASignedRefusalEndsAStartAndASignedListIsTaken) {
  remote_desktop_tests::SignalingServerOptions signs;
  signs.own_from = "server";
  signs.added_member = R"("x":1e400)";
  SignalingServer signing(std::move(signs));
  signing.set_after_register(
      {SignalingServer::ice_config_message(R"({"iceServers":[{"urls":["stun:s.test:1"]}]})")});
  HarnessOptions o = options();
  o.signaling_url = signing.url("/vantu/ws");
  // Longer than a test may take: neither wait may run out.
  o.commands.go_online.ice_config_timeout = 10min;
  o.commands.viewing.offer_timeout = 10min;
  CommandHarness harness(o);
  EXPECT_EQ(harness.call("go_online"), Answer::json("\"Online\""));
  EXPECT_EQ(log_.count("ICE-конфиг от сигналинга: 1 серверов"), 1u);
  EXPECT_EQ(harness.call("start_viewing", R"({"peerId":"555-000-111","password":"pw"})"),
            Answer::reject("Network error: Сигналинг отказал: unknown peer 555-000-111"));
}

// A hostile server's megabyte type and reason: listening skips the one and ends on the other,
// each in a short line, and a start's refusal reaches the page short and readable.
TEST_F(OnlineCommandsTest, AServersHugeTypeAndReasonMakeShortLines) {
  CommandHarness harness(options());
  EXPECT_EQ(harness.call("go_online"), Answer::json("\"Online\""));
  const std::optional<int> own = server_.wait_for_registration(1, EVENT_DEADLINE);
  ASSERT_TRUE(own);
  const std::string type(1 << 20, 't');
  ASSERT_TRUE(server_.send_text(*own, R"({"type":")" + type + R"("})"));
  ASSERT_TRUE(server_.send_error(*own, std::string(1 << 20, 'r')));
  const std::string ended = "Режим ожидания прерван: Network error: Сигналинг отказал: \"" +
                            std::string(32, 'r') + "\"… (1048576 байт)";
  ASSERT_TRUE(log_.wait_for(ended, EVENT_DEADLINE));
  EXPECT_EQ(log_.count("Ждём connect-request, пропускаем \"" + std::string(32, 't') +
                       "\"… (1048576 байт)"),
            1u);
  std::size_t logged = 0;
  for (const core::log::CapturedLine& line : log_.lines())
    logged += line.message.size();
  EXPECT_LT(logged, 4096u);

  std::string reason;
  while (reason.size() < 100000)
    reason += "Пир не в сети. ";
  server_.set_after_register(
      {SignalingServer::ice_config_message("{}"), SignalingServer::error_message(reason)});
  EXPECT_EQ(harness.call("start_viewing", R"({"peerId":"555-000-111","password":"pw"})"),
            Answer::reject("Network error: Сигналинг отказал: \"Пир не в сети. Пир \"… (" +
                           std::to_string(reason.size()) + " байт)"));
}

TEST_F(OnlineCommandsTest, SignalingOnlineFollowsDropAndReconnect) {
  CommandHarness harness(options());
  EXPECT_EQ(harness.call("signaling_online"), Answer::json("false"));
  EXPECT_EQ(harness.call("go_online"), Answer::json("\"Online\""));
  EXPECT_EQ(harness.call("signaling_online"), Answer::json("true"));
  const std::optional<int> first = server_.wait_for_registration(1, EVENT_DEADLINE);
  ASSERT_TRUE(first);

  server_.set_accepting(false);
  ASSERT_TRUE(server_.drop(*first));
  ASSERT_TRUE(client_status_becomes(harness, false));
  EXPECT_EQ(harness.call("signaling_online"), Answer::json("false"));

  server_.set_accepting(true);
  ASSERT_TRUE(server_.wait_for_registration(2, EVENT_DEADLINE));
  ASSERT_TRUE(client_status_becomes(harness, true));
  EXPECT_EQ(harness.call("signaling_online"), Answer::json("true"));
  EXPECT_EQ(harness.call("is_listening"), Answer::json("true"));
}

}  // namespace
}  // namespace remote_desktop_app::commands::testing
