#include "remote_desktop_app/shell/ipc_bridge.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "remote_desktop_app/shell/app_context.hpp"
#include "remote_desktop_app/shell/main_thread.hpp"
#include "remote_desktop_app/shell/scheme_response.hpp"

namespace remote_desktop_app::shell {

namespace {

// Captures fetch at document start so page code cannot replace it under the bridge; a fetch
// that fails outright (no answer at all) rejects with its message, like every other failure.
// The origin and the path are put in front of it.
constexpr std::string_view USER_SCRIPT_BODY = R"js(
  if (location.origin !== origin) return;
  const fetchBound = window.fetch.bind(window);
  const invoke = async (cmd, argsJson) => {
    let response;
    try {
      response = await fetchBound(origin + path + encodeURIComponent(String(cmd)), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: argsJson === undefined ? "{}" : String(argsJson),
        cache: "no-store",
      });
    } catch (e) {
      throw String(e && e.message ? e.message : e);
    }
    if (!response.ok) throw await response.text();
    const type = response.headers.get("Content-Type") || "";
    if (type.startsWith("application/octet-stream")) return response.arrayBuffer();
    return response.json();
  };
  Object.defineProperty(window, "__rdInvoke", {
    value: Object.freeze(invoke),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

// One reference on a request, given back when it goes.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using RequestRef = std::unique_ptr<WebKitURISchemeRequest, Unref>;

struct Answer {
  enum class Kind { json, bytes, reject };
  Kind kind;
  std::string text;
  std::vector<std::uint8_t> data;
};

}  // namespace

// The requests waiting for their answers, by call number. Main thread only; it holds one
// reference on each request until it is answered or the bridge goes.
class PendingCalls {
 public:
  PendingCalls() = default;
  PendingCalls(const PendingCalls&) = delete;
  PendingCalls& operator=(const PendingCalls&) = delete;

  std::uint64_t add(WebKitURISchemeRequest* request) {
    const std::uint64_t id = ++last_id_;
    requests_.emplace(id, RequestRef(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))));
    return id;
  }

  void finish(std::uint64_t id, Answer answer) {
    check_main_thread("PendingCalls::finish");
    const auto it = requests_.find(id);
    if (it == requests_.end())
      return;
    const RequestRef owned = std::move(it->second);
    requests_.erase(it);
    WebKitURISchemeRequest* request = owned.get();
    switch (answer.kind) {
      case Answer::Kind::json:
        SchemeResponse{.status = 200, .content_type = "application/json", .headers = {}}.send(
            request, std::move(answer.text));
        break;
      case Answer::Kind::bytes:
        SchemeResponse{.status = 200, .content_type = "application/octet-stream", .headers = {}}
            .send(request, std::move(answer.data));
        break;
      case Answer::Kind::reject:
        SchemeResponse{.status = 400, .content_type = "text/plain; charset=utf-8", .headers = {}}
            .send(request, std::move(answer.text));
        break;
    }
  }

 private:
  std::uint64_t last_id_ = 0;
  std::unordered_map<std::uint64_t, RequestRef> requests_;
};

namespace {

// The answer channel of one call. Touches no GTK or WebKit object itself: off the main thread
// it posts the answer to the main context. g_main_context_invoke is not used for that, since it
// runs the function on the calling thread whenever that thread can acquire the default context
// (between two iterations of the main loop).
class BridgeSink final : public commands::AnswerSink {
 public:
  BridgeSink(std::weak_ptr<PendingCalls> pending, std::uint64_t id)
      : pending_(std::move(pending)), id_(id) {}

  void json(std::string text) override { deliver(Answer{Answer::Kind::json, std::move(text), {}}); }
  void bytes(std::vector<std::uint8_t> data) override {
    deliver(Answer{Answer::Kind::bytes, {}, std::move(data)});
  }
  void reject(std::string text) override {
    deliver(Answer{Answer::Kind::reject, std::move(text), {}});
  }

 private:
  struct Posted {
    std::weak_ptr<PendingCalls> pending;
    std::uint64_t id;
    Answer answer;
  };

  static gboolean on_main(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    if (const auto pending = posted->pending.lock()) {
      pending->finish(posted->id, std::move(posted->answer));
    }
    return G_SOURCE_REMOVE;
  }

  void deliver(Answer answer) {
    // Only the first answer counts.
    if (answered_.exchange(true, std::memory_order_acq_rel))
      return;
    if (on_main_thread()) {
      if (const auto pending = pending_.lock())
        pending->finish(id_, std::move(answer));
      return;
    }
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &BridgeSink::on_main,
                          new Posted{pending_, id_, std::move(answer)},
                          [](gpointer data) { delete static_cast<Posted*>(data); });
    g_source_attach(source, g_main_context_default());
  }

  std::weak_ptr<PendingCalls> pending_;
  std::uint64_t id_;
  std::atomic<bool> answered_{false};
};

// The request body, read whole; WebKit hands it over in memory.
bool read_body(WebKitURISchemeRequest* request, std::string& out) {
  g_autoptr(GInputStream) body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr)
    return true;
  char buffer[16384];
  for (;;) {
    const gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void refuse(WebKitURISchemeRequest* request, unsigned status, std::string text) {
  SchemeResponse{.status = status, .content_type = "text/plain; charset=utf-8", .headers = {}}.send(
      request, std::move(text));
}

}  // namespace

IpcBridge::IpcBridge(CommandRouter& router)
    : router_(router), pending_(std::make_shared<PendingCalls>()) {
  check_main_thread("IpcBridge::IpcBridge");
}

IpcBridge::~IpcBridge() {
  check_main_thread("IpcBridge::~IpcBridge");
}

std::string IpcBridge::user_script() {
  std::string script = "(() => {\n  const origin = \"";
  script += PAGE_ORIGIN;
  script += "\";\n  const path = \"";
  script += PATH_PREFIX;
  script += "\";";
  script += USER_SCRIPT_BODY;
  return script;
}

void IpcBridge::handle(WebKitURISchemeRequest* request, bool own_content) {
  check_main_thread("IpcBridge::handle");
  const std::string_view method = webkit_uri_scheme_request_get_http_method(request) != nullptr
                                      ? webkit_uri_scheme_request_get_http_method(request)
                                      : "";
  if (method != "POST") {
    refuse(request, 405, "method not allowed");
    return;
  }
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  const std::string encoded(path.substr(PATH_PREFIX.size()));
  g_autofree char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
  // A name holding an escaped NUL cannot be decoded; it is no command either.
  const std::string name = decoded != nullptr ? decoded : encoded;
  std::string args;
  if (!read_body(request, args)) {
    refuse(request, 400, "cannot read the request body");
    return;
  }
  // Registered before routing: an answer given within the call finds its request.
  const std::uint64_t id = pending_->add(request);
  router_.route(name, std::move(args), own_content, std::make_shared<BridgeSink>(pending_, id));
}

}  // namespace remote_desktop_app::shell
