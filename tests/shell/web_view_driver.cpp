#include "tests/shell/web_view_driver.hpp"

#include <memory>

namespace remote_desktop_app::shell::testing {

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  bool timed_out = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(timeout.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out)
    g_main_context_iteration(nullptr, TRUE);
  if (!timed_out)
    g_source_remove(timer);
  return done();
}

bool wait_for_load(WebKitWebView* view, std::chrono::milliseconds timeout) {
  struct State {
    bool finished = false;
    bool failed = false;
  } state;
  const gulong changed = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED)
          static_cast<State*>(data)->finished = true;
      }),
      &state);
  const gulong failed = g_signal_connect(
      view, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
        static_cast<State*>(data)->failed = true;
        return FALSE;
      }),
      &state);
  run_until([&] { return state.finished; }, timeout);
  g_signal_handler_disconnect(view, changed);
  g_signal_handler_disconnect(view, failed);
  return state.finished && !state.failed;
}

std::string run_js(WebKitWebView* view, const std::string& body,
                   std::chrono::milliseconds timeout) {
  struct State {
    bool done = false;
    std::string result;
  };
  // Shared with the callback, which may come after a time-out.
  auto* state = new std::shared_ptr<State>(std::make_shared<State>());
  const std::shared_ptr<State> mine = *state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
        State& s = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          s.result = std::string("error: ") + (error != nullptr ? error->message : "?");
          g_clear_error(&error);
        } else {
          if (!jsc_value_is_undefined(value)) {
            gchar* json = jsc_value_to_json(value, 0);
            s.result = json != nullptr ? json : "";
            g_free(json);
          }
          g_object_unref(value);
        }
        s.done = true;
      },
      state);
  if (!run_until([&] { return mine->done; }, timeout))
    return "error: time-out";
  return mine->result;
}

}  // namespace remote_desktop_app::shell::testing
