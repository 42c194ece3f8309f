#include "remote_desktop_app/commands/connection/session_commands.hpp"

#include <optional>
#include <utility>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_app::commands::connection {

namespace {
constexpr remote_desktop_core::log::Target logger{"remote_desktop_app::commands::connection"};
namespace core_connection = remote_desktop_core::connection;
}  // namespace

boost::asio::awaitable<CommandResult<void>> disconnect(state::AppState& state) {
  state.cancel_signal->notify_waiters();
  auto manager = co_await state.connection_manager->lock();
  co_await core_connection::end_session(*manager);
  {
    auto slot = co_await state.view_task.lock();
    std::optional<remote_desktop_core::runtime::Task> task = std::exchange(*slot, std::nullopt);
    if (task)
      task->abort();
  }
  {
    auto slot = co_await state.frame_view.lock();
    slot->reset();
  }
  logger.info("Отключено");
  co_return CommandResult<void>{};
}

boost::asio::awaitable<CommandResult<void>> send_input(
    state::AppState& state, remote_desktop_core::input::InputEvent event) {
  auto manager = co_await state.connection_manager->lock();
  remote_desktop_core::error::Result<void> sent =
      co_await core_connection::send_input_event(*manager, event);
  if (!sent)
    co_return core_error_text(sent.error());
  co_return CommandResult<void>{};
}

}  // namespace remote_desktop_app::commands::connection
