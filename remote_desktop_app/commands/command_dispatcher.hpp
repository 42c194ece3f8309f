#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "remote_desktop_app/commands/connection/environment.hpp"
#include "remote_desktop_app/commands/dispatcher.hpp"
#include "remote_desktop_app/state.hpp"

namespace remote_desktop_app::commands {

// The application's dispatcher: matches the command names (command_table.hpp), runs set_fps and
// set_quality inside the call, and starts every other command as a task of the runtime that
// reads its arguments, runs the body and answers. Tasks are detached: nothing waits for them,
// and the environment they use lives until the last has ended.
//
// send_input calls are the exception to running side by side: they run one after another in
// the order in which dispatch() received them, so that the page's events reach the peer in the
// page's order (a press never overtakes its release).
//
// The dispatcher logs nothing and checks no permissions. Thread-safe.
class CommandDispatcher final : public Dispatcher {
 public:
  // `runtime` gives the executor that command tasks run on; it is first called by the first
  // command that runs as a task.
  CommandDispatcher(std::shared_ptr<state::AppState> state,
                    std::function<boost::asio::any_io_executor()> runtime,
                    connection::CommandOptions options = {});
  ~CommandDispatcher() override;

  bool dispatch(std::string_view name, std::string args_json,
                std::shared_ptr<AnswerSink> sink) override;

  struct InputLane;

 private:
  std::shared_ptr<const connection::Environment> env_;
  std::shared_ptr<InputLane> input_lane_;
};

}  // namespace remote_desktop_app::commands
