#include "remote_desktop_app/shell/shell.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "remote_desktop_app/shell/exit_status.hpp"
#include "remote_desktop_app/shell/main_thread.hpp"
#include "remote_desktop_app/shell/page_bridge_protocol.hpp"
#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_app::shell {

namespace {

constexpr remote_desktop_core::log::Target logger{"remote_desktop_app::shell"};

bool on_own_origin(std::string_view uri) {
  return page_bridge::on_origin(uri, PAGE_ORIGIN);
}

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

std::string request_uri(WebKitPolicyDecision* decision) {
  return request_uri(webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
}

// Persistent web-view data under the user's data and cache folders, named by the identifier.
WebKitWebContext* create_web_context(const std::string& identifier) {
  gchar* data = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, nullptr);
  g_free(data);
  g_free(cache);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // The page bridge; WebKit makes its folder visible inside the sandbox.
  const std::string extensions = IpcBridge::web_extensions_directory();
  webkit_web_context_set_web_extensions_directory(context, extensions.c_str());
  const std::string origin(PAGE_ORIGIN);
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_string(origin.c_str()));
  // One local page, never browsed away from: the memory and page caches of a browser only hold
  // memory.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace

Shell::Shell(AppContext context, CommandRouter& router)
    : context_(std::move(context)), bridge_(router) {
  check_main_thread("Shell::Shell");
  web_context_ = create_web_context(context_.identifier);
  scheme_ =
      std::make_unique<PageScheme>(web_context_, context_.assets, context_.content_security_policy);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                           "user-content-manager", content, nullptr));
  g_object_unref(content);
  // The page is a form and one picture redrawn up to 30 times a second. Composited through
  // OpenGL, which is Mesa's software renderer on a machine without a GPU (and under Xvfb), it
  // cost about twice the processor time per shown picture of the plain painting path.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(web_view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(&Shell::on_create), this);
  g_signal_connect(web_view_, "user-message-received", G_CALLBACK(&Shell::on_user_message), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, context_.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), context_.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), context_.window.width, context_.window.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), context_.window.resizable ? TRUE : FALSE);
  // The default 16-pixel icon first, then the picture drawn at each larger size, from which the
  // window manager and the task switcher take the one they show.
  GList* icons = nullptr;
  for (const int size : ICON_SIZES) {
    GBytes* bytes = nullptr;
    if (size == WINDOW_ICON_SIZE) {
      bytes = g_bytes_new(context_.icon.data(), context_.icon.size());
    } else {
      std::vector<std::uint8_t> pixels = icon_rgba(size);
      bytes = g_bytes_new(pixels.data(), pixels.size());
    }
    icons = g_list_append(
        icons, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
    g_bytes_unref(bytes);
  }
  gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
  g_list_free_full(icons, g_object_unref);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&Shell::on_destroy), this);
}

Shell::~Shell() {
  check_main_thread("Shell::~Shell");
  if (window_ != nullptr)
    gtk_widget_destroy(window_);
  scheme_.reset();
  g_object_unref(web_context_);
}

void Shell::show() {
  check_main_thread("Shell::show");
  if (window_ == nullptr)
    return;
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  const std::string start = std::string(PAGE_ORIGIN) + context_.window.start_path;
  webkit_web_view_load_uri(web_view_, start.c_str());
}

int Shell::run() {
  check_main_thread("Shell::run");
  // A request to end the program closes the window, as its close button does, so that the
  // program ends the same way. Taken over before the window shows: a request that comes as soon
  // as it is there must not end the program at once.
  std::vector<guint> sources;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    sources.push_back(g_unix_signal_add(signal, &Shell::on_end_signal, this));
  show();
  if (window_ != nullptr) {
    running_ = true;
    gtk_main();
    running_ = false;
  }
  for (guint source : sources)
    g_source_remove(source);
  return EXIT_WINDOW_CLOSED;
}

GtkWindow* Shell::window() const {
  check_main_thread("Shell::window");
  return window_ != nullptr ? GTK_WINDOW(window_) : nullptr;
}

WebKitWebView* Shell::web_view() const {
  check_main_thread("Shell::web_view");
  return web_view_;
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      const std::string uri = request_uri(decision);
      if (on_own_origin(uri))
        return FALSE;  // the default handler lets it through
      logger.warn("Navigation to {} refused", uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      const std::string uri = request_uri(decision);
      logger.warn("New window for {} refused", uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// window.open asks for the new view here, without a policy decision first.
GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  logger.warn("New window for {} refused", request_uri(action));
  return nullptr;
}

gboolean Shell::on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  const char* uri = webkit_web_view_get_uri(view);
  return static_cast<Shell*>(data)->bridge_.handle(message, uri != nullptr && on_own_origin(uri))
             ? TRUE
             : FALSE;
}

gboolean Shell::on_end_signal(gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (self->window_ != nullptr)
    gtk_widget_destroy(self->window_);
  return G_SOURCE_CONTINUE;
}

void Shell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  self->window_ = nullptr;
  self->web_view_ = nullptr;
  if (self->running_)
    gtk_main_quit();
}

}  // namespace remote_desktop_app::shell
