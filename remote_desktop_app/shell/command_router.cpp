#include "remote_desktop_app/shell/command_router.hpp"

#include <utility>

#include <fmt/format.h>

namespace remote_desktop_app::shell {

CommandRouter::CommandRouter(commands::Dispatcher& dispatcher, StorePlugin* store,
                             Capability capability)
    : dispatcher_(dispatcher), store_(store), capability_(std::move(capability)) {}

void CommandRouter::route(std::string_view name, std::string args_json, bool own_content,
                          const std::shared_ptr<commands::AnswerSink>& sink) {
  if (name.starts_with("plugin:")) {
    if (!capability_.allows(name, own_content)) {
      sink->reject(
          fmt::format("{} not allowed by the capability of window {}", name, capability_.window));
      return;
    }
    if (store_ != nullptr && name.starts_with(StorePlugin::PREFIX) &&
        store_->call(name.substr(StorePlugin::PREFIX.size()), args_json, *sink)) {
      return;
    }
  } else if (dispatcher_.dispatch(name, std::move(args_json), sink)) {
    return;
  }
  // An unknown name leaves the sink unanswered; the framework answers it.
  sink->reject(fmt::format("Command {} not found", name));
}

}  // namespace remote_desktop_app::shell
