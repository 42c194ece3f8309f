#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "remote_desktop_app/shell/command_router.hpp"

namespace remote_desktop_app::shell {

class PendingCalls;

// Carries the page's command calls to the router and the answers back. The user script defines
// the frozen global `window.__rdInvoke(cmd, argsJson)`, which POSTs the arguments' JSON text to
// PATH_PREFIX + the URI-encoded command name on our own origin; the page scheme hands those
// requests to handle(). Each answer completes its request:
//   JSON text   200, application/json          -> the promise resolves with the parsed value
//   raw bytes   200, application/octet-stream  -> resolves with an ArrayBuffer (maybe empty)
//   rejection   400, text/plain                -> rejects with the plain text
// Answers may come from any thread, once each; they are handed to the GTK main thread. Lives on
// the main thread; answers that arrive after it is gone are dropped.
class IpcBridge {
 public:
  static constexpr std::string_view PATH_PREFIX = "/__rd_ipc/";

  explicit IpcBridge(CommandRouter& router);
  ~IpcBridge();
  IpcBridge(const IpcBridge&) = delete;
  IpcBridge& operator=(const IpcBridge&) = delete;

  // A request for PATH_PREFIX...; `own_content`: it comes from the application's own page.
  void handle(WebKitURISchemeRequest* request, bool own_content);

  // The script to inject into the page at document start, before the page's own scripts.
  static std::string user_script();

 private:
  CommandRouter& router_;
  std::shared_ptr<PendingCalls> pending_;
};

}  // namespace remote_desktop_app::shell
