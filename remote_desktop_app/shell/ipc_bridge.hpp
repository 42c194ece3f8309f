#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "remote_desktop_app/shell/command_router.hpp"

namespace remote_desktop_app::shell {

class PendingCalls;

// Carries the page's command calls to the router and the answers back. The page bridge, a web
// extension of ours in the web process, defines the frozen global
// `window.__rdInvoke(cmd, argsJson)` on our own page and sends each call as a user message
// (page_bridge_protocol.hpp); each answer is its reply:
//   JSON    -> the promise resolves with the parsed value
//   BYTES   -> resolves with an ArrayBuffer (maybe empty)
//   REJECT  -> rejects with the plain text
// A picture thus crosses to the page as one IPC message, not as a streamed network response.
// Answers may come from any thread, once each; they are handed to the GTK main thread. Lives on
// the main thread; answers that arrive after it is gone are dropped.
class IpcBridge {
 public:
  // The extension's file name, in the folder that web_extensions_directory() names.
  static constexpr std::string_view EXTENSION_FILE = "librd_page_bridge.so";

  explicit IpcBridge(CommandRouter& router);
  ~IpcBridge();
  IpcBridge(const IpcBridge&) = delete;
  IpcBridge& operator=(const IpcBridge&) = delete;

  // A user message from the web view; false when it is no call of the bridge. `own_content`:
  // the view shows the application's own page.
  bool handle(WebKitUserMessage* message, bool own_content);

  // The folder of the page bridge: "web-extensions" beside the program.
  static std::string web_extensions_directory();
  // Why WebKit could not load the page bridge from that folder (its file is missing or cannot be
  // read), or nothing when it can. Without it every call of the page would be refused.
  static std::optional<std::string> extension_problem();

 private:
  CommandRouter& router_;
  std::shared_ptr<PendingCalls> pending_;
};

}  // namespace remote_desktop_app::shell
