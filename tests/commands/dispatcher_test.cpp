#include "remote_desktop_app/commands/command_dispatcher.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_app/commands/command_table.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "tests/commands/command_harness.hpp"

namespace remote_desktop_app::commands::testing {
namespace {

constexpr std::string_view TARGET = "remote_desktop_app::commands::connection";

TEST(CommandTableTest, MatchesOnlyWholeExactNames) {
  const std::vector<std::string> names = {
      "get_session_id", "has_password", "set_password",      "is_listening",
      "go_online",      "go_offline",   "signaling_online",  "share_screen",
      "start_viewing",  "next_frame",   "disconnect",        "send_input",
      "set_fps",        "set_quality",  "check_peer_online", "session_status"};
  for (const std::string& name : names) {
    const std::optional<Command> command = find_command(name);
    ASSERT_TRUE(command) << name;
    EXPECT_EQ(command_name(*command), name);
  }
  for (const char* unknown :
       {"", "Set_fps", "SET_FPS", "set_fps ", " set_fps", "set_fp", "set_fpss", "go_onlin",
        "next_frames", "check_peer_onlin", "session_statu", "get_session_id\n", "plugin:store|get",
        "setfps__"}) {
    EXPECT_FALSE(find_command(unknown)) << '"' << unknown << '"';
  }
}

// The dispatcher of a state whose runtime must not be needed: every call checked here is
// answered inside dispatch().
class InCallTest : public ::testing::Test {
 protected:
  InCallTest() {
    core::connection::Identity identity;
    identity.path = "/nonexistent/vantu/identity.json";
    state_ = std::make_shared<state::AppState>(
        core::connection::create_connection_manager("ws://127.0.0.1:9/"), identity);
    dispatcher_ = std::make_unique<CommandDispatcher>(state_, [this] {
      ++runtime_calls_;
      return boost::asio::any_io_executor();
    });
  }
  ~InCallTest() override { EXPECT_EQ(runtime_calls_, 0); }

  // The answer given before dispatch() returned.
  Answer in_call(std::string_view name, std::string args) {
    auto recorder = std::make_shared<AnswerRecorder>();
    EXPECT_TRUE(dispatcher_->dispatch(name, std::move(args), recorder));
    EXPECT_EQ(recorder->count(), 1u) << name << " was not answered exactly once in the call";
    return recorder->wait(0ms).value_or(Answer::reject("<no answer>"));
  }

  std::shared_ptr<state::AppState> state_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  int runtime_calls_ = 0;
};

TEST_F(InCallTest, UnknownNamesAreLeftUnanswered) {
  for (const char* name : {"", "Go_online", "go_online ", "go_", "plugin:store|get", "nope"}) {
    auto recorder = std::make_shared<AnswerRecorder>();
    EXPECT_FALSE(dispatcher_->dispatch(name, "{}", recorder)) << name;
    EXPECT_EQ(recorder->count(), 0u) << name;
  }
}

TEST_F(InCallTest, SetFpsClampsTo10Through60) {
  const struct {
    const char* args;
    std::uint32_t stored;
  } cases[] = {{R"({"fps":0})", 10},          {R"({"fps":10})", 10},
               {R"({"fps":11})", 11},         {R"({"fps":59})", 59},
               {R"({"fps":60})", 60},         {R"({"fps":61})", 60},
               {R"({"fps":4294967295})", 60}, {R"({"fps":25,"state":{},"x":1})", 25},
               {R"({"fps":20,"fps":45})", 45}};
  for (const auto& c : cases) {
    state_->fps = 33;
    EXPECT_EQ(in_call("set_fps", c.args), Answer::json("null")) << c.args;
    EXPECT_EQ(state_->fps.load(), c.stored) << c.args;
  }
}

TEST_F(InCallTest, SetQualityStoresAtMostTwo) {
  const struct {
    std::uint32_t quality;
    std::uint32_t stored;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {1000, 2}};
  for (const auto& c : cases) {
    state_->quality = 1;
    const std::string args = R"({"quality":)" + std::to_string(c.quality) + "}";
    EXPECT_EQ(in_call("set_quality", args), Answer::json("null")) << args;
    EXPECT_EQ(state_->quality.load(), c.stored) << args;
  }
}

// The u32 argument kind, through set_fps: a refusal names the key and the command, and leaves
// the frame rate as it was.
TEST_F(InCallTest, U32ArgumentsMustBeWholeNumbersInRange) {
  const std::string prefix = "invalid args `fps` for command `set_fps`: ";
  const struct {
    const char* args;
    std::string detail;
  } cases[] = {
      {R"({"fps":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"fps":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"fps":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"fps":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"fps":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"fps":null})", "invalid type: null, expected u32"},
      {R"({"fps":[30]})", "invalid type: sequence, expected u32"},
      {R"({})", "command set_fps missing required key fps"},
      {R"({"FPS":30})", "command set_fps missing required key fps"},
      {R"([30])", "command set_fps missing required key fps"},
      {"not json", "command set_fps missing required key fps"},
  };
  for (const auto& c : cases) {
    state_->fps = 33;
    EXPECT_EQ(in_call("set_fps", c.args), Answer::reject(prefix + c.detail)) << c.args;
    EXPECT_EQ(state_->fps.load(), 33u) << c.args;
  }
  state_->quality = 1;
  EXPECT_EQ(in_call("set_quality", R"({"quality":-2})"),
            Answer::reject("invalid args `quality` for command `set_quality`: invalid value: "
                           "integer `-2`, expected u32"));
  EXPECT_EQ(state_->quality.load(), 1u);
}

class TaskCommandTest : public ::testing::Test {
 protected:
  core::log::CaptureSink log_;
  CommandHarness harness_;
};

// The u64 argument kind, through next_frame (no view yet: an accepted argument gives an empty
// body).
TEST_F(TaskCommandTest, U64ArgumentsMustBeWholeNumbersInRange) {
  const std::string prefix = "invalid args `knownSeq` for command `next_frame`: ";
  const struct {
    const char* args;
    Answer answer;
  } cases[] = {
      {R"({"knownSeq":0})", Answer::bytes({})},
      {R"({"knownSeq":18446744073709551615})", Answer::bytes({})},
      {R"({"knownSeq":-1})", Answer::reject(prefix + "invalid value: integer `-1`, expected u64")},
      {R"({"knownSeq":2.5})",
       Answer::reject(prefix + "invalid type: floating point `2.5`, expected u64")},
      {R"({"knownSeq":"0"})", Answer::reject(prefix + "invalid type: string \"0\", expected u64")},
      {R"({"knownseq":0})",
       Answer::reject(prefix + "command next_frame missing required key knownSeq")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(harness_.call("next_frame", c.args), c.answer) << c.args;
  const Answer too_large = harness_.call("next_frame", R"({"knownSeq":18446744073709551616})");
  EXPECT_EQ(too_large.kind, Answer::Kind::reject);
  EXPECT_TRUE(too_large.text.starts_with(prefix)) << too_large;
}

TEST_F(TaskCommandTest, CheckPeerOnlineAnswersFalseAndLogsOnce) {
  for (const char* args :
       {R"({"peerId":"111-222-333"})", R"({"peerId":""})", R"({"peerId":"  x  ","state":null})"}) {
    log_.clear();
    EXPECT_EQ(harness_.call("check_peer_online", args), Answer::json("false")) << args;
    EXPECT_EQ(log_.lines(), (std::vector<core::log::CapturedLine>{
                                {core::log::Level::error, std::string(TARGET),
                                 "check_peer_online ещё не реализован, всегда false"}}))
        << args;
  }
  const std::string prefix = "invalid args `peerId` for command `check_peer_online`: ";
  log_.clear();
  EXPECT_EQ(harness_.call("check_peer_online", "{}"),
            Answer::reject(prefix + "command check_peer_online missing required key peerId"));
  EXPECT_EQ(harness_.call("check_peer_online", R"({"peerId":5})"),
            Answer::reject(prefix + "invalid type: integer `5`, expected a string"));
  EXPECT_EQ(harness_.call("check_peer_online", R"({"peerId":null})"),
            Answer::reject(prefix + "invalid type: null, expected a string"));
  EXPECT_TRUE(log_.lines().empty());
}

// A fresh installation: nothing listens, nothing is online, no frame, and disconnect finds
// nothing to end.
TEST_F(TaskCommandTest, FreshStateAnswers) {
  EXPECT_EQ(harness_.call("is_listening"), Answer::json("false"));
  EXPECT_EQ(harness_.call("signaling_online"), Answer::json("false"));
  EXPECT_EQ(harness_.call("next_frame", R"({"knownSeq":0})"), Answer::bytes({}));
  EXPECT_EQ(harness_.call("go_offline"), Answer::json("null"));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(harness_.call("disconnect"), Answer::json("null"));
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"Отключено", "Отключено"}));
}

}  // namespace
}  // namespace remote_desktop_app::commands::testing
