// The program: logging, the core objects and the application state, then the window with the
// embedded page, whose calls reach the command dispatcher. Once the window is closed (or a
// termination signal has closed it), the session that runs is ended as disconnect ends it, so
// that the peer learns of the end at once; nothing else is shut down in order.

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>

#include "remote_desktop_app/commands/command_dispatcher.hpp"
#include "remote_desktop_app/commands/connection/session_commands.hpp"
#include "remote_desktop_app/shell/app_context.hpp"
#include "remote_desktop_app/shell/builder_thread.hpp"
#include "remote_desktop_app/shell/command_router.hpp"
#include "remote_desktop_app/shell/embedded_assets.hpp"
#include "remote_desktop_app/shell/exit_status.hpp"
#include "remote_desktop_app/shell/identity_step.hpp"
#include "remote_desktop_app/shell/main_thread.hpp"
#include "remote_desktop_app/shell/page_bridge_step.hpp"
#include "remote_desktop_app/shell/shell.hpp"
#include "remote_desktop_app/shell/store_plugin.hpp"
#include "remote_desktop_app/signaling_url.hpp"
#include "remote_desktop_app/state.hpp"
#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/task.hpp"

namespace {

using namespace remote_desktop_app;

constexpr remote_desktop_core::log::Target logger{"remote_desktop_app"};

// The runtime of the command tasks, created at start-up and never destroyed: the process ends
// while its threads may still run tasks.
boost::asio::any_io_executor command_runtime() {
  static remote_desktop_core::runtime::Runtime* const runtime =
      new remote_desktop_core::runtime::Runtime();
  return runtime->executor();
}

// How long the program waits at its end for the session to close.
constexpr std::chrono::seconds SESSION_END_LIMIT{3};

boost::asio::awaitable<void> end_and_tell(state::AppState& state,
                                          std::shared_ptr<std::promise<void>> done) {
  co_await commands::connection::disconnect(state);
  done->set_value();
}

// A set-up that does not let go of the manager within the limit is left to the process's end.
void end_session_before_exit(state::AppState& state) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  remote_desktop_core::runtime::spawn(command_runtime(), end_and_tell(state, std::move(done)),
                                      "session end at exit");
  ended.wait_for(SESSION_END_LIMIT);
}

[[noreturn]] void run() {
  if (!remote_desktop_core::log::install())
    shell::exit_fatal("Unable to install global subscriber: a logger is already installed");
  std::string signaling_url = signaling_url_from_env();
  if (std::optional<std::string> warning = signaling_url_warning(signaling_url))
    logger.warn("{}", *warning);
  remote_desktop_core::connection::ConnectionManager manager =
      remote_desktop_core::connection::create_connection_manager(std::move(signaling_url));
  remote_desktop_core::connection::Identity identity = shell::load_identity_or_exit();
  shell::check_page_bridge_or_exit();
  const auto store_file = identity.path.parent_path() / "store.json";
  auto state = std::make_shared<state::AppState>(std::move(manager), std::move(identity));

  commands::CommandDispatcher dispatcher(state, &command_runtime);
  shell::StorePlugin store(store_file);

  std::optional<shell::AppContext> context;
  shell::run_on_builder_thread([&context] {
    try {
      context.emplace(shell::build_app_context(shell::embedded_assets()));
    } catch (const std::exception& e) {
      fmt::print(stderr, "{}\n", e.what());
    }
  });
  if (!context)
    shell::exit_fatal("Building the window configuration failed");

  shell::init_gtk_or_exit();
  // The first peer connection's one-off costs, paid while the window comes up rather than in the
  // first session. Only once GTK is up: GLib's registry of value transforms takes no lock, and
  // GDK's and GStreamer's first calls fill it in (one start died of a double free in it, gst_init
  // on the blocking pool beside gtk_init).
  remote_desktop_core::network::webrtc_peer::prepare_peer_connections(command_runtime());
  shell::CommandRouter router(dispatcher, &store, context->capability);
  shell::Shell window(std::move(*context), router);
  const int status = window.run();
  end_session_before_exit(*state);
  shell::exit_process(status);
}

// glibc gives every thread that allocates while the others hold theirs an arena of its own, up to
// eight per core, and each arena keeps what it once held: the runtime's workers, which take turns
// at the pictures of a session, would each keep a set of full-size buffers. Two arenas keep the
// memory near what one session needs; the web engine's processes, which the window starts with
// this environment, get the same. A limit set by the user stays as it is.
constexpr const char* MALLOC_ARENAS = "2";

void limit_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr)
    return;
  mallopt(M_ARENA_MAX, std::atoi(MALLOC_ARENAS));
  setenv("MALLOC_ARENA_MAX", MALLOC_ARENAS, 0);
}

// An exception that escapes on any thread ends the process as every other fatal error does.
[[noreturn]] void on_terminate() {
  std::string report = "Fatal error";
  if (std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      report += std::string(": ") + e.what();
    } catch (...) {
    }
  }
  remote_desktop_app::shell::exit_fatal(report);
}

}  // namespace

int main() {
  limit_malloc_arenas();  // before any other thread starts
  std::set_terminate(&on_terminate);
  run();
}
