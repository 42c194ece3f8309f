#pragma once

#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "remote_desktop_app/shell/app_context.hpp"
#include "remote_desktop_app/shell/command_router.hpp"
#include "remote_desktop_app/shell/ipc_bridge.hpp"
#include "remote_desktop_app/shell/page_scheme.hpp"

namespace remote_desktop_app::shell {

// The one window: a GTK window holding a web view that shows the embedded page from our own
// origin, with its own web context (sandboxed web process, our scheme, the page bridge's
// extension). Navigation away from the origin, new windows and dropped files (which arrive as
// navigations) are refused. Lives on the main thread after init_gtk; `router` must outlive it.
class Shell {
 public:
  Shell(AppContext context, CommandRouter& router);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows the window and starts loading the start page.
  void show();

  // Shows the window and runs the GTK main loop until the window is closed, or SIGTERM, SIGINT
  // or SIGHUP closes it; returns EXIT_WINDOW_CLOSED.
  int run();

  // Null once the window has been closed.
  GtkWindow* window() const;
  WebKitWebView* web_view() const;

 private:
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);
  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);
  static gboolean on_end_signal(gpointer data);

  AppContext context_;
  IpcBridge bridge_;
  WebKitWebContext* web_context_ = nullptr;
  std::unique_ptr<PageScheme> scheme_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  bool running_ = false;
};

}  // namespace remote_desktop_app::shell
