// Loaded by WebKit into the web process. On the application's own page it defines the frozen
// global window.__rdInvoke(cmd, argsJson) and carries each call to the window as a user message:
// a raw-bytes answer (a picture) then comes back as one IPC message, copied once into the page's
// ArrayBuffer, instead of as a network response the engine streams through its network process.
//
// The messages are those of page_bridge_protocol.hpp. Both sides only ever see UTF-8 bytes with
// their length: a name holding a NUL reaches the window whole.
//
// Built without sanitizers: the web process is not instrumented.

#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "remote_desktop_app/shell/page_bridge_protocol.hpp"

namespace {

namespace protocol = remote_desktop_app::shell::page_bridge;

// The page's origin, from the window's initialization data.
std::string own_origin;

// The page's only view of the native side; nothing of it is left on the global object.
constexpr std::string_view INSTALL = R"js((function (post) {
  const invoke = (cmd, argsJson) => new Promise((resolve, reject) =>
    post(String(cmd), argsJson === undefined ? "{}" : String(argsJson), resolve, reject));
  Object.defineProperty(window, "__rdInvoke", {
    value: Object.freeze(invoke),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}))js";

bool on_own_origin(const char* uri) {
  return uri != nullptr && protocol::on_origin(uri, own_origin);
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using JsRef = std::unique_ptr<JSCValue, Unref>;

// The promise of one call.
struct Pending {
  JsRef resolve;
  JsRef reject;
};

void settle(JSCValue* function, JSCValue* value) {
  JsRef result(jsc_value_function_call(function, JSC_TYPE_VALUE, value, G_TYPE_NONE));
}

void reject_with(JSCValue* reject, std::string_view text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JsRef reason(jsc_value_new_string_from_bytes(jsc_value_get_context(reject), bytes));
  g_bytes_unref(bytes);
  settle(reject, reason.get());
}

GVariant* bytes_variant(GBytes* bytes) {
  return g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Pending> call(static_cast<Pending*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (reply == nullptr) {
    reject_with(call->reject.get(), error != nullptr ? error->message : "no answer");
    g_clear_error(&error);
    return;
  }
  const std::unique_ptr<WebKitUserMessage, Unref> owned(reply);
  const std::string_view kind = webkit_user_message_get_name(reply);
  GVariant* parameters = webkit_user_message_get_parameters(reply);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING)) {
    reject_with(call->reject.get(), "malformed answer");
    return;
  }
  gsize size = 0;
  const void* bytes = g_variant_get_fixed_array(parameters, &size, 1);
  JSCContext* context = jsc_value_get_context(call->resolve.get());
  if (kind == protocol::BYTES) {
    // The page's buffers live in the engine's own heap: the one copy goes there.
    JsRef array(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
    if (size > 0)
      std::memcpy(jsc_value_typed_array_get_data(array.get(), nullptr), bytes, size);
    JsRef buffer(jsc_value_typed_array_get_buffer(array.get()));
    settle(call->resolve.get(), buffer.get());
    return;
  }
  const std::string text(static_cast<const char*>(bytes), size);
  if (kind == protocol::REJECT) {
    reject_with(call->reject.get(), text);
    return;
  }
  if (kind == protocol::JSON) {
    JsRef value(jsc_value_new_from_json(context, text.c_str()));
    if (value == nullptr) {
      jsc_context_clear_exception(context);
      reject_with(call->reject.get(), "malformed answer");
      return;
    }
    settle(call->resolve.get(), value.get());
    return;
  }
  reject_with(call->reject.get(), "malformed answer");
}

// post(name, argsJson, resolve, reject), called by the page's __rdInvoke.
void post(JSCValue* name, JSCValue* args, JSCValue* resolve, JSCValue* reject, gpointer data) {
  const std::unique_ptr<WebKitWebPage, Unref> page(
      static_cast<WebKitWebPage*>(g_weak_ref_get(static_cast<GWeakRef*>(data))));
  if (page == nullptr) {
    reject_with(reject, "IPC bridge unavailable");
    return;
  }
  GBytes* name_bytes = jsc_value_to_string_as_bytes(name);
  GBytes* args_bytes = jsc_value_to_string_as_bytes(args);
  GVariant* parameters =
      g_variant_new("(@ay@ay)", bytes_variant(name_bytes), bytes_variant(args_bytes));
  g_bytes_unref(name_bytes);
  g_bytes_unref(args_bytes);
  auto* call =
      new Pending{JsRef(JSC_VALUE(g_object_ref(resolve))), JsRef(JSC_VALUE(g_object_ref(reject)))};
  webkit_web_page_send_message_to_view(
      page.get(), webkit_user_message_new(protocol::CALL, parameters), nullptr, &on_reply, call);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame) || !on_own_origin(webkit_frame_get_uri(frame)))
    return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* page_ref = new GWeakRef;
  g_weak_ref_init(page_ref, page);
  JsRef function(jsc_value_new_function(
      context, nullptr, G_CALLBACK(&post), page_ref,
      [](gpointer data) {
        g_weak_ref_clear(static_cast<GWeakRef*>(data));
        delete static_cast<GWeakRef*>(data);
      },
      G_TYPE_NONE, 4, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE));
  JsRef install(jsc_context_evaluate(context, INSTALL.data(), static_cast<gssize>(INSTALL.size())));
  JsRef done(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, function.get(), G_TYPE_NONE));
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* data) {
  auto* variant = const_cast<GVariant*>(data);
  if (variant != nullptr && g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING))
    own_origin = g_variant_get_string(variant, nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(&on_window_object_cleared), nullptr);
}
