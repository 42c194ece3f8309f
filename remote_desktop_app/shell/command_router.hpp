#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "remote_desktop_app/commands/answer.hpp"
#include "remote_desktop_app/commands/dispatcher.hpp"
#include "remote_desktop_app/shell/capability.hpp"
#include "remote_desktop_app/shell/store_plugin.hpp"

namespace remote_desktop_app::shell {

// Where one page call goes. Plugin commands ("plugin:NAME|COMMAND") are checked against the
// window's capability and run by the plugin; every other name goes to the application's
// dispatcher, which no capability restricts. Unknown names are rejected with
// "Command {} not found". Called on the main thread; the dispatcher's answers may come later
// from any thread.
class CommandRouter {
 public:
  // `store` may be null (no plugin). Both must outlive the router.
  CommandRouter(commands::Dispatcher& dispatcher, StorePlugin* store, Capability capability);

  // `own_content`: the calling page is the application's own, served from its origin.
  void route(std::string_view name, std::string args_json, bool own_content,
             const std::shared_ptr<commands::AnswerSink>& sink);

 private:
  commands::Dispatcher& dispatcher_;
  StorePlugin* store_;
  Capability capability_;
};

}  // namespace remote_desktop_app::shell
