#include "remote_desktop_app/commands/command_dispatcher.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "remote_desktop_app/commands/arguments.hpp"
#include "remote_desktop_app/commands/command_result.hpp"
#include "remote_desktop_app/commands/command_table.hpp"
#include "remote_desktop_app/commands/connection/frame_settings.hpp"
#include "remote_desktop_app/commands/connection/identity_commands.hpp"
#include "remote_desktop_app/commands/connection/online_commands.hpp"
#include "remote_desktop_app/commands/connection/peer_status.hpp"
#include "remote_desktop_app/commands/connection/session_commands.hpp"
#include "remote_desktop_app/commands/connection/sharing_commands.hpp"
#include "remote_desktop_app/commands/connection/viewing_commands.hpp"
#include "remote_desktop_core/json/writer.hpp"
#include "remote_desktop_core/runtime/task.hpp"

namespace remote_desktop_app::commands {

namespace asio = boost::asio;
namespace runtime = remote_desktop_core::runtime;
using connection::Environment;
using EnvironmentPtr = std::shared_ptr<const Environment>;
using SinkPtr = std::shared_ptr<AnswerSink>;

namespace {

std::string json_string(const std::string& text) {
  remote_desktop_core::json::Writer writer;
  writer.string(text);
  auto written = std::move(writer).finish();
  return written ? std::move(*written) : std::string("null");
}

// Turns a body's outcome into the one answer of the call.
template <class T>
void answer(AnswerSink& sink, CommandResult<T> result) {
  if (!result) {
    sink.reject(std::move(result.error()).text());
  } else if constexpr (std::is_void_v<T>) {
    sink.json("null");
  } else if constexpr (std::is_same_v<T, bool>) {
    sink.json(*result ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::string>) {
    sink.json(json_string(*result));
  } else if constexpr (std::is_same_v<T, remote_desktop_core::json::Value>) {
    remote_desktop_core::json::Writer writer;
    writer.value(*result);
    auto written = std::move(writer).finish();
    sink.json(written ? std::move(*written) : std::string("null"));
  } else {
    static_assert(std::is_same_v<T, std::vector<std::uint8_t>>);
    sink.bytes(std::move(*result));
  }
}

// Rejects the call when an argument could not be read.
template <class T>
bool refused(AnswerSink& sink, CommandResult<T>& argument) {
  if (argument)
    return false;
  sink.reject(std::move(argument.error()).text());
  return true;
}

template <class T>
asio::awaitable<void> answer_with(AnswerSink& sink, asio::awaitable<CommandResult<T>> body) {
  CommandResult<T> result = co_await std::move(body);
  answer(sink, std::move(result));
}

// Reads the arguments of `command` (a task command), runs its body and answers.
asio::awaitable<void> run_command(EnvironmentPtr env, Command command, std::string args_json,
                                  SinkPtr sink) {
  const Arguments args(command_name(command), args_json);
  connection::Environment const& e = *env;
  state::AppState& state = *e.state;
  switch (command) {
    case Command::get_session_id: {
      auto body = connection::get_session_id(state);
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::has_password: {
      auto body = connection::has_password(state);
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::set_password: {
      CommandResult<std::string> password = args.string("password");
      if (refused(*sink, password))
        break;
      auto body = connection::set_password(state, std::move(*password));
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::is_listening: {
      auto body = connection::is_listening(state);
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::go_online: {
      auto body = connection::go_online(e);
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::go_offline: {
      auto body = connection::go_offline(state);
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::signaling_online: {
      auto body = connection::signaling_online(state);
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::share_screen: {
      CommandResult<std::string> peer_id = args.string("peerId");
      if (refused(*sink, peer_id))
        break;
      auto body = connection::share_screen(e, std::move(*peer_id));
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::start_viewing: {
      CommandResult<std::string> peer_id = args.string("peerId");
      if (refused(*sink, peer_id))
        break;
      CommandResult<std::string> password = args.string("password");
      if (refused(*sink, password))
        break;
      auto body = connection::start_viewing(e, std::move(*peer_id), std::move(*password));
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::next_frame: {
      CommandResult<std::uint64_t> known_seq = args.u64("knownSeq");
      if (refused(*sink, known_seq))
        break;
      auto body = connection::next_frame(state, *known_seq);
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::disconnect: {
      auto body = connection::disconnect(state);
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::send_input: {
      CommandResult<remote_desktop_core::input::InputEvent> event = args.input_event("event");
      if (refused(*sink, event))
        break;
      auto body = connection::send_input(state, std::move(*event));
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::session_status: {
      auto body = connection::session_status(state);
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::check_peer_online: {
      CommandResult<std::string> peer_id = args.string("peerId");
      if (refused(*sink, peer_id))
        break;
      auto body = connection::check_peer_online(std::move(*peer_id));
      co_await answer_with(*sink, std::move(body));
      break;
    }
    case Command::set_fps:
    case Command::set_quality:
      break;  // answered inside dispatch()
  }
}

}  // namespace

// The send_input calls not yet run, in the order received, and whether a task is taking them.
struct CommandDispatcher::InputLane {
  std::mutex mutex;
  std::deque<std::pair<std::string, SinkPtr>> pending;
  bool draining = false;
};

namespace {

// Runs the lane's calls one at a time until it is empty. Should the task end early (an
// exception, an abort), the lane is handed back so that the next call starts a new task.
asio::awaitable<void> drain_input_lane(EnvironmentPtr env,
                                       std::shared_ptr<CommandDispatcher::InputLane> lane) {
  struct HandBack {
    CommandDispatcher::InputLane& lane;
    bool done = false;
    ~HandBack() {
      if (!done) {
        std::lock_guard lock(lane.mutex);
        lane.draining = false;
      }
    }
  } hand_back{*lane};
  for (;;) {
    std::pair<std::string, SinkPtr> call;
    {
      std::lock_guard lock(lane->mutex);
      if (lane->pending.empty()) {
        lane->draining = false;
        hand_back.done = true;
        co_return;
      }
      call = std::move(lane->pending.front());
      lane->pending.pop_front();
    }
    co_await run_command(env, Command::send_input, std::move(call.first), std::move(call.second));
  }
}

}  // namespace

CommandDispatcher::CommandDispatcher(std::shared_ptr<state::AppState> state,
                                     std::function<asio::any_io_executor()> runtime,
                                     connection::CommandOptions options)
    : env_(std::make_shared<const Environment>(
          Environment{std::move(state), std::move(runtime), std::move(options)})),
      input_lane_(std::make_shared<InputLane>()) {}

CommandDispatcher::~CommandDispatcher() = default;

bool CommandDispatcher::dispatch(std::string_view name, std::string args_json, SinkPtr sink) {
  const std::optional<Command> command = find_command(name);
  if (!command)
    return false;
  switch (*command) {
    case Command::set_fps: {
      CommandResult<std::uint32_t> fps = Arguments(name, args_json).u32("fps");
      if (!refused(*sink, fps)) {
        connection::set_fps(*env_->state, *fps);
        sink->json("null");
      }
      return true;
    }
    case Command::set_quality: {
      CommandResult<std::uint32_t> quality = Arguments(name, args_json).u32("quality");
      if (!refused(*sink, quality)) {
        connection::set_quality(*env_->state, *quality);
        sink->json("null");
      }
      return true;
    }
    case Command::send_input: {
      bool start = false;
      {
        std::lock_guard lock(input_lane_->mutex);
        input_lane_->pending.emplace_back(std::move(args_json), std::move(sink));
        start = !std::exchange(input_lane_->draining, true);
      }
      if (start)
        runtime::spawn(env_->runtime(), drain_input_lane(env_, input_lane_), "send_input");
      return true;
    }
    default:
      runtime::spawn(env_->runtime(), run_command(env_, *command, std::move(args_json), sink),
                     std::string(name));
      return true;
  }
}

}  // namespace remote_desktop_app::commands
