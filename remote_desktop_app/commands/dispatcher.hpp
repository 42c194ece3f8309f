#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "remote_desktop_app/commands/answer.hpp"

namespace remote_desktop_app::commands {

// Routes the page's calls to the application's commands. Thread-safe; never waits: commands
// that wait run as tasks of the runtime and answer from there.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // `args_json` is the JSON object the page passed. Returns false (and leaves the sink
  // unanswered) when `name` is no command; the caller then rejects with
  // "Command {} not found".
  virtual bool dispatch(std::string_view name, std::string args_json,
                        std::shared_ptr<AnswerSink> sink) = 0;
};

}  // namespace remote_desktop_app::commands
