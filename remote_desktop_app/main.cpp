// The program: logging, the core objects and the application state, then the window with the
// embedded page, whose calls reach the command dispatcher. The process ends inside the window's
// event loop; nothing is shut down in order.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>

#include "remote_desktop_app/commands/command_dispatcher.hpp"
#include "remote_desktop_app/shell/app_context.hpp"
#include "remote_desktop_app/shell/builder_thread.hpp"
#include "remote_desktop_app/shell/command_router.hpp"
#include "remote_desktop_app/shell/embedded_assets.hpp"
#include "remote_desktop_app/shell/exit_status.hpp"
#include "remote_desktop_app/shell/identity_step.hpp"
#include "remote_desktop_app/shell/main_thread.hpp"
#include "remote_desktop_app/shell/shell.hpp"
#include "remote_desktop_app/shell/store_plugin.hpp"
#include "remote_desktop_app/signaling_url.hpp"
#include "remote_desktop_app/state.hpp"
#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"

namespace {

using namespace remote_desktop_app;

// The runtime of the command tasks, created by the first command that needs it and never
// destroyed: the process ends while its threads may still run tasks.
boost::asio::any_io_executor command_runtime() {
  static remote_desktop_core::runtime::Runtime* const runtime =
      new remote_desktop_core::runtime::Runtime();
  return runtime->executor();
}

[[noreturn]] void run() {
  if (!remote_desktop_core::log::install())
    shell::exit_fatal("Unable to install global subscriber: a logger is already installed");

  remote_desktop_core::connection::ConnectionManager manager =
      remote_desktop_core::connection::create_connection_manager(signaling_url_from_env());
  remote_desktop_core::connection::Identity identity = shell::load_identity_or_exit();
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
  shell::CommandRouter router(dispatcher, &store, context->capability);
  shell::Shell window(std::move(*context), router);
  shell::exit_process(window.run());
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
  std::set_terminate(&on_terminate);
  run();
}
