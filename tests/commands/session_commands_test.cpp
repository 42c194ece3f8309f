#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_core/log/capture_sink.hpp"
#include "tests/commands/command_harness.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_app::commands::testing {
namespace {

using remote_desktop_tests::EVENT_DEADLINE;

TEST(SessionCommandsTest, SendInputWithoutSessionIsRefused) {
  core::log::CaptureSink log;
  CommandHarness harness;
  for (
      const char* event :
      {R"({"MouseMove":{"x":1,"y":2}})", R"({"MouseDown":{"button":"Left","x":0,"y":0}})",
       R"({"MouseUp":{"button":{"Right":null},"x":5,"y":6}})", R"({"MouseWheel":{"delta":-1}})",
       R"({"KeyDown":{"key":"a","modifiers":{"ctrl":true,"alt":false,"shift":false,"meta":false}}})",
       R"({"KeyUp":{"key":"Enter","modifiers":[false,false,true,false]}})",
       R"({"ClipboardSet":{"text":"hello"}})"}) {
    EXPECT_EQ(harness.call("send_input", std::string(R"({"event":)") + event + "}"),
              Answer::reject("Connection error: Нет активной сессии"))
        << event;
  }
  EXPECT_TRUE(log.lines().empty());
}

// What the page learns of the manager's latest session, running or ended.
TEST(SessionCommandsTest, SessionStatusTellsTheLatestSessionAndHowItEnded) {
  namespace connection = core::connection;
  CommandHarness harness;
  EXPECT_EQ(harness.call("session_status"), Answer::json("null")) << "before the first session";
  const struct {
    connection::SessionReport report;
    const char* json;
  } cases[] = {
      {{1, connection::SessionRole::viewing, "111-222-333", true, connection::SessionEnd::here, ""},
       R"({"id":1,"role":"viewing","peerId":"111-222-333","active":true,"end":null,"detail":""})"},
      {{1, connection::SessionRole::viewing, "111-222-333", false, connection::SessionEnd::here,
        ""},
       R"({"id":1,"role":"viewing","peerId":"111-222-333","active":false,"end":"here","detail":""})"},
      {{2, connection::SessionRole::sharing, "444-555-666", false,
        connection::SessionEnd::peer_closed, "Data channel closed"},
       R"({"id":2,"role":"sharing","peerId":"444-555-666","active":false,"end":"closed",)"
       R"("detail":"Data channel closed"})"},
      {{3, connection::SessionRole::sharing, "444-555-666", false,
        connection::SessionEnd::peer_lost, "Nothing received from the peer for 5003 ms"},
       R"({"id":3,"role":"sharing","peerId":"444-555-666","active":false,"end":"lost",)"
       R"("detail":"Nothing received from the peer for 5003 ms"})"},
      {{4, connection::SessionRole::viewing, "444-555-666", false, connection::SessionEnd::failed,
        "DTLS connection failed"},
       R"({"id":4,"role":"viewing","peerId":"444-555-666","active":false,"end":"failed",)"
       R"("detail":"DTLS connection failed"})"},
  };
  for (const auto& c : cases) {
    harness.runtime()
        .block_on(harness.state().connection_manager->lock())
        ->session_reports.send(c.report);
    EXPECT_EQ(harness.call("session_status"), Answer::json(c.json));
  }
}

TEST(SessionCommandsTest, MalformedEventsAreArgumentErrors) {
  CommandHarness harness;
  const std::string prefix = "invalid args `event` for command `send_input`: ";
  const struct {
    const char* args;
    const char* detail;
  } cases[] = {
      {R"({})", "command send_input missing required key event"},
      {R"({"event":{"Scroll":{"delta":1}}})", "unknown variant `Scroll`"},
      {R"({"event":{"MouseMove":{"x":1}}})", "missing field `y`"},
      {R"({"event":{"MouseMove":{"x":2147483648,"y":0}}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"event":{"MouseDown":{"button":"left","x":0,"y":0}}})", "unknown variant `left`"},
      {R"({"event":"MouseMove"})", ""},
      // Fields by position only in the data-channel form.
      {R"({"event":{"MouseUp":["Right",5,6]}})", "invalid type: sequence, expected struct variant"},
  };
  for (const auto& c : cases) {
    const Answer answer = harness.call("send_input", c.args);
    EXPECT_EQ(answer.kind, Answer::Kind::reject) << c.args;
    EXPECT_TRUE(answer.text.starts_with(prefix)) << answer;
    EXPECT_NE(answer.text.find(c.detail, prefix.size()), std::string::npos) << answer;
  }
}

// The page does not wait for one send_input before the next: the calls still take the manager
// in the order they were made, also when they all queue behind a set-up that holds it.
TEST(SessionCommandsTest, SendInputCallsRunInCallOrder) {
  CommandHarness harness;
  struct Order {
    std::mutex mutex;
    std::vector<int> answered;
  };
  auto order = std::make_shared<Order>();
  class OrderSink final : public AnswerSink {
   public:
    OrderSink(std::shared_ptr<Order> order, int index) : order_(std::move(order)), index_(index) {}
    void json(std::string) override { add(); }
    void bytes(std::vector<std::uint8_t>) override { add(); }
    void reject(std::string) override { add(); }

   private:
    void add() {
      std::lock_guard lock(order_->mutex);
      order_->answered.push_back(index_);
    }
    std::shared_ptr<Order> order_;
    int index_;
  };

  constexpr int CALLS = 40;
  for (int round = 0; round < 2; ++round) {
    order->answered.clear();
    // round 0: the calls queue behind a holder of the manager; round 1: they run at once.
    auto held = round == 0 ? harness.state().connection_manager->try_lock() : std::nullopt;
    for (int i = 0; i < CALLS; ++i) {
      const std::string args =
          R"({"event":{"MouseMove":{"x":)" + std::to_string(i) + R"(,"y":0}}})";
      EXPECT_TRUE(
          harness.dispatcher().dispatch("send_input", args, std::make_shared<OrderSink>(order, i)));
    }
    held.reset();
    // The last call answers last; wait for it through one more call in the same lane.
    auto last = harness.start("send_input", R"({"event":{"MouseWheel":{"delta":1}}})");
    ASSERT_TRUE(last->wait(EVENT_DEADLINE));
    std::lock_guard lock(order->mutex);
    std::vector<int> expected(CALLS);
    for (int i = 0; i < CALLS; ++i)
      expected[i] = i;
    EXPECT_EQ(order->answered, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace remote_desktop_app::commands::testing
