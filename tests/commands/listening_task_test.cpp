#include "remote_desktop_app/commands/connection/listening_task.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/runtime/channel.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/commands/fake_devices.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_app::commands::testing {
namespace {

using namespace std::chrono_literals;
using core::network::signaling::SignalingClient;
using core::network::signaling::SignalingMessage;
using remote_desktop_tests::EVENT_DEADLINE;
namespace json = core::json;

constexpr std::string_view TARGET = "remote_desktop_app::commands::connection";
constexpr std::string_view SIGNALING_TARGET = "remote_desktop_core::network::signaling";

SignalingMessage message(std::string type, std::optional<std::string> from = std::nullopt,
                         std::optional<json::Value> payload = std::nullopt) {
  return SignalingMessage{std::move(type), std::move(from), std::nullopt, std::move(payload)};
}

json::Value reason(json::Value value) {
  json::Object object;
  object.add("reason", std::move(value));
  return object;
}

// The task on a client of its own whose incoming queue the test feeds, as the reader task
// would.
class ListeningTaskTest : public ::testing::Test {
 protected:
  ListeningTaskTest() { options_.devices = fake_devices(shop_); }
  ~ListeningTaskTest() override { runtime_.reset(); }

  void install_queue() {
    auto [tx, rx] = core::runtime::make_unbounded_channel<SignalingMessage>();
    runtime_->block_on(client_->install_incoming(std::move(rx)));
    queue_.emplace(std::move(tx));
  }
  void push(SignalingMessage m) {
    ASSERT_EQ(queue_->try_send(std::move(m)), core::runtime::TrySend::ok);
  }
  // The reader task is gone: the queue ends once drained.
  void close_queue() { queue_.reset(); }

  core::runtime::Task start() {
    return core::runtime::spawn(
        runtime_->executor(),
        connection::run_listening_mode("$argon2id$stand-in", client_, manager_, 30, options_),
        "listening mode");
  }

  // The task's own lines, as "LEVEL message".
  std::vector<std::string> lines(std::string_view target = TARGET) const {
    std::vector<std::string> out;
    for (const core::log::CapturedLine& line : log_.lines()) {
      if (line.target == target)
        out.push_back(std::string(core::log::level_name(line.level)) + " " + line.message);
    }
    return out;
  }

  core::log::CaptureSink log_;
  std::shared_ptr<FakeDeviceShop> shop_ = std::make_shared<FakeDeviceShop>();
  connection::CommandOptions options_;
  state::SharedManager manager_ =
      std::make_shared<core::runtime::AsyncMutex<core::connection::ConnectionManager>>(
          core::connection::create_connection_manager("ws://127.0.0.1:9/"));
  std::shared_ptr<SignalingClient> client_ = std::make_shared<SignalingClient>("ws://127.0.0.1:9/");
  std::optional<core::runtime::Sender<SignalingMessage>> queue_;
  std::optional<core::runtime::Runtime> runtime_{std::in_place, 2, 2};
};

// Every failing wait ends the task with one ERROR line carrying the error's text.
TEST_F(ListeningTaskTest, FailingWaitsEndTheTask) {
  const std::string ended =
      std::string(core::log::level_name(core::log::Level::error)) + " Режим ожидания прерван: ";
  const struct {
    const char* what;
    std::vector<SignalingMessage> messages;
    bool close;
    std::string error;
  } cases[] = {
      {"server error with a reason",
       {message("error", std::nullopt, reason("пир не найден"))},
       false,
       "Network error: Сигналинг отказал: пир не найден"},
      {"server error with an empty reason",
       {message("error", std::nullopt, reason(""))},
       false,
       "Network error: Сигналинг отказал: "},
      {"server error whose reason is no string",
       {message("error", "x", reason(7))},
       false,
       "Network error: Сигналинг отказал: причина не указана"},
      {"server error without payload",
       {message("error")},
       false,
       "Network error: Сигналинг отказал: причина не указана"},
      {"request without sender",
       {message("connect-request", std::nullopt, json::Object{})},
       false,
       "Connection error: connect-request без отправителя"},
      {"queue ended", {}, true, "Network error: Connection closed"},
  };
  for (const auto& c : cases) {
    log_.clear();
    client_ = std::make_shared<SignalingClient>("ws://127.0.0.1:9/");
    install_queue();
    core::runtime::Task task = start();
    for (const SignalingMessage& m : c.messages)
      push(m);
    if (c.close)
      close_queue();
    ASSERT_TRUE(task.join_for(EVENT_DEADLINE)) << c.what;
    EXPECT_EQ(lines(), std::vector<std::string>{ended + c.error}) << c.what;
  }

  log_.clear();
  client_ = std::make_shared<SignalingClient>("ws://127.0.0.1:9/");  // no queue installed
  core::runtime::Task task = start();
  ASSERT_TRUE(task.join_for(EVENT_DEADLINE));
  EXPECT_EQ(lines(), std::vector<std::string>{ended + "Network error: Not connected"});
}

TEST_F(ListeningTaskTest, OtherMessagesAreSkipped) {
  install_queue();
  core::runtime::Task task = start();
  for (const char* type : {"offer", "answer", "ice-config", "presence"})
    push(message(type, "111-222-333"));
  close_queue();
  ASSERT_TRUE(task.join_for(EVENT_DEADLINE));
  EXPECT_EQ(lines(SIGNALING_TARGET),
            (std::vector<std::string>{"DEBUG Ждём connect-request, пропускаем offer",
                                      "DEBUG Ждём connect-request, пропускаем answer",
                                      "DEBUG Ждём connect-request, пропускаем ice-config",
                                      "DEBUG Ждём connect-request, пропускаем presence"}));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "ERROR Режим ожидания прерван: Network error: Connection closed"});
}

// A failed preparation is logged and the next request is served: the task keeps running. The
// request's "to" is not looked at.
TEST_F(ListeningTaskTest, FailedPreparationGoesOnToTheNextRequest) {
  shop_->capturer_fails = "нет экрана";
  install_queue();
  core::runtime::Task task = start();
  SignalingMessage first = message("connect-request", "111-222-333", json::Object{});
  first.to = "999-999-999";
  push(first);
  push(message("connect-request", " 444-555-666 "));
  close_queue();
  ASSERT_TRUE(task.join_for(EVENT_DEADLINE));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO Входящий запрос от 111-222-333",
                         "ERROR Не удалось подготовить захват: Capture error: нет экрана",
                         "INFO Входящий запрос от  444-555-666 ",
                         "ERROR Не удалось подготовить захват: Capture error: нет экрана",
                         "ERROR Режим ожидания прерван: Network error: Connection closed"}));
  EXPECT_EQ(shop_->capturers, 2);
}

// A failed sharing flow is logged with the requester's ID and the next request is served. This
// manager has no signaling client, so the flow fails before it takes the devices out: the next
// preparation finds them still there.
TEST_F(ListeningTaskTest, FailedSessionGoesOnToTheNextRequest) {
  install_queue();
  core::runtime::Task task = start();
  push(message("connect-request", "111-222-333"));
  push(message("connect-request", "444-555-666"));
  close_queue();
  ASSERT_TRUE(task.join_for(EVENT_DEADLINE));
  const std::string failed = ": Connection error: Not connected to signaling";
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO Входящий запрос от 111-222-333",
                         "ERROR Сессия с 111-222-333 не состоялась" + failed,
                         "INFO Входящий запрос от 444-555-666",
                         "ERROR Сессия с 444-555-666 не состоялась" + failed,
                         "ERROR Режим ожидания прерван: Network error: Connection closed"}));
  EXPECT_EQ(shop_->capturers, 1);
  EXPECT_EQ(shop_->encoders, 1);
}

// Aborted anywhere, the task lets go of everything it holds: the manager's lock, the manager
// and the client. It logs nothing of its own.
TEST_F(ListeningTaskTest, AbortReleasesWhatTheTaskHolds) {
  install_queue();
  for (bool manager_held : {false, true}) {
    log_.clear();
    std::optional<core::runtime::AsyncMutex<core::connection::ConnectionManager>::Guard> held;
    if (manager_held) {
      held = manager_->try_lock();
      ASSERT_TRUE(held);
    }
    core::runtime::Task task = start();
    if (manager_held) {
      push(message("connect-request", "111-222-333"));
      ASSERT_TRUE(log_.wait_for("Входящий запрос от 111-222-333", EVENT_DEADLINE));
    }
    task.abort();
    ASSERT_TRUE(task.join_for(EVENT_DEADLINE));
    held.reset();
    EXPECT_TRUE(manager_->try_lock()) << "the lock was not released";
    EXPECT_EQ(client_.use_count(), 1);
    EXPECT_EQ(manager_.use_count(), 1);
    const std::vector<std::string> expected =
        manager_held ? std::vector<std::string>{"INFO Входящий запрос от 111-222-333"}
                     : std::vector<std::string>{};
    EXPECT_EQ(lines(), expected);
  }
}

}  // namespace
}  // namespace remote_desktop_app::commands::testing
