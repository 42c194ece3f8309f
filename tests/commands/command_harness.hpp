#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "remote_desktop_app/commands/command_dispatcher.hpp"
#include "remote_desktop_app/state.hpp"
#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/commands/answer_recorder.hpp"
#include "tests/shell/temp_folder.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_app::commands::testing {

using shell::testing::TempFolder;

namespace core = remote_desktop_core;
using namespace std::chrono_literals;

struct HarnessOptions {
  std::string signaling_url = "ws://127.0.0.1:9/vantu/ws";
  core::connection::SessionId session_id = 123456789;
  // Stored as the access password's hash; the commands that only copy it need no real one.
  std::optional<std::string> password_hash;
  connection::CommandOptions commands;
};

// One application state with its dispatcher on a runtime of two workers, and the identity file
// in a temporary folder. The state goes before the runtime: its task handles must not outlive
// the runtime's executor (a task still running keeps the state until it is aborted).
class CommandHarness {
 public:
  explicit CommandHarness(HarnessOptions options = {}) {
    core::connection::Identity identity;
    identity.path = folder_.path() / "vantu" / "identity.json";
    identity.session_id = options.session_id;
    identity.password_hash = options.password_hash;
    state_ = std::make_shared<state::AppState>(
        core::connection::create_connection_manager(options.signaling_url), std::move(identity));
    dispatcher_ = std::make_unique<CommandDispatcher>(
        state_, [this] { return runtime_->executor(); }, std::move(options.commands));
  }
  ~CommandHarness() {
    dispatcher_.reset();
    state_.reset();
    runtime_.reset();
  }

  // Dispatches one call; the recorder receives its answer.
  std::shared_ptr<AnswerRecorder> start(std::string_view name, std::string args = "{}") {
    auto recorder = std::make_shared<AnswerRecorder>();
    EXPECT_TRUE(dispatcher_->dispatch(name, std::move(args), recorder)) << name;
    return recorder;
  }

  // Dispatches one call and waits for its answer.
  Answer call(std::string_view name, std::string args = "{}",
              std::chrono::milliseconds timeout = remote_desktop_tests::EVENT_DEADLINE) {
    std::shared_ptr<AnswerRecorder> recorder = start(name, std::move(args));
    std::optional<Answer> answer = recorder->wait(timeout);
    if (!answer) {
      ADD_FAILURE() << name << " was not answered";
      return Answer::reject("<no answer>");
    }
    return *answer;
  }

  state::AppState& state() { return *state_; }
  const std::shared_ptr<state::AppState>& shared_state() { return state_; }
  CommandDispatcher& dispatcher() { return *dispatcher_; }
  core::runtime::Runtime& runtime() { return *runtime_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempFolder folder_;
  std::shared_ptr<state::AppState> state_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::optional<core::runtime::Runtime> runtime_{std::in_place, 2, 2};
};

}  // namespace remote_desktop_app::commands::testing
