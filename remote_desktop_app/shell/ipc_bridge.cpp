#include "remote_desktop_app/shell/ipc_bridge.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "remote_desktop_app/shell/main_thread.hpp"
#include "remote_desktop_app/shell/page_bridge_protocol.hpp"

namespace remote_desktop_app::shell {

namespace {

// One reference on a call's message, given back when it goes.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using MessageRef = std::unique_ptr<WebKitUserMessage, Unref>;

// A reply's parameters over `bytes`, which the variant keeps until WebKit has sent it.
template <typename Bytes>
GVariant* bytes_variant(Bytes bytes) {
  auto* held = new Bytes(std::move(bytes));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_BYTESTRING, held->data(), held->size(), TRUE,
      [](gpointer data) { delete static_cast<Bytes*>(data); }, held);
}

void reply(WebKitUserMessage* message, const char* kind, GVariant* parameters) {
  webkit_user_message_send_reply(message, webkit_user_message_new(kind, parameters));
}

struct Answer {
  enum class Kind { json, bytes, reject };
  Kind kind;
  std::string text;
  std::vector<std::uint8_t> data;
};

}  // namespace

// The calls waiting for their answers, by call number. Main thread only; it holds one
// reference on each call's message until it is answered or the bridge goes.
class PendingCalls {
 public:
  PendingCalls() = default;
  PendingCalls(const PendingCalls&) = delete;
  PendingCalls& operator=(const PendingCalls&) = delete;

  std::uint64_t add(WebKitUserMessage* message) {
    const std::uint64_t id = ++last_id_;
    calls_.emplace(id, MessageRef(WEBKIT_USER_MESSAGE(g_object_ref(message))));
    return id;
  }

  void finish(std::uint64_t id, Answer answer) {
    check_main_thread("PendingCalls::finish");
    const auto it = calls_.find(id);
    if (it == calls_.end())
      return;
    const MessageRef owned = std::move(it->second);
    calls_.erase(it);
    switch (answer.kind) {
      case Answer::Kind::json:
        reply(owned.get(), page_bridge::JSON, bytes_variant(std::move(answer.text)));
        break;
      case Answer::Kind::bytes:
        reply(owned.get(), page_bridge::BYTES, bytes_variant(std::move(answer.data)));
        break;
      case Answer::Kind::reject:
        reply(owned.get(), page_bridge::REJECT, bytes_variant(std::move(answer.text)));
        break;
    }
  }

 private:
  std::uint64_t last_id_ = 0;
  std::unordered_map<std::uint64_t, MessageRef> calls_;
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

// The bytes of an "ay" parameter.
std::string bytes_of(GVariant* variant) {
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(variant, &size, 1);
  return {static_cast<const char*>(data), size};
}

}  // namespace

IpcBridge::IpcBridge(CommandRouter& router)
    : router_(router), pending_(std::make_shared<PendingCalls>()) {
  check_main_thread("IpcBridge::IpcBridge");
}

IpcBridge::~IpcBridge() {
  check_main_thread("IpcBridge::~IpcBridge");
}

std::string IpcBridge::web_extensions_directory() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return (program.parent_path() / "web-extensions").string();
}

std::optional<std::string> IpcBridge::extension_problem() {
  const std::filesystem::path file =
      std::filesystem::path(web_extensions_directory()) / EXTENSION_FILE;
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error))
    return fmt::format("{} is missing", file.string());
  if (access(file.c_str(), R_OK) != 0)
    return fmt::format("{} cannot be read: {}", file.string(), std::strerror(errno));
  return std::nullopt;
}

bool IpcBridge::handle(WebKitUserMessage* message, bool own_content) {
  check_main_thread("IpcBridge::handle");
  if (std::string_view(webkit_user_message_get_name(message)) != page_bridge::CALL)
    return false;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ayay)"))) {
    reply(message, page_bridge::REJECT, bytes_variant(std::string("malformed call")));
    return true;
  }
  g_autoptr(GVariant) name = g_variant_get_child_value(parameters, 0);
  g_autoptr(GVariant) args = g_variant_get_child_value(parameters, 1);
  // Registered before routing: an answer given within the call finds its message.
  const std::uint64_t id = pending_->add(message);
  router_.route(bytes_of(name), bytes_of(args), own_content,
                std::make_shared<BridgeSink>(pending_, id));
  return true;
}

}  // namespace remote_desktop_app::shell
