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
    // At once, whoever still holds a copy (the decode task until it has unwound).
    if (*slot)
      (*slot)->close();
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

namespace {

const char* role_name(core_connection::SessionRole role) {
  return role == core_connection::SessionRole::sharing ? "sharing" : "viewing";
}

const char* end_name(core_connection::SessionEnd end) {
  switch (end) {
    case core_connection::SessionEnd::here:
      return "here";
    case core_connection::SessionEnd::peer_closed:
      return "closed";
    case core_connection::SessionEnd::peer_lost:
      return "lost";
    case core_connection::SessionEnd::failed:
      return "failed";
  }
  return "here";
}

}  // namespace

boost::asio::awaitable<CommandResult<remote_desktop_core::json::Value>> session_status(
    state::AppState& state) {
  namespace json = remote_desktop_core::json;
  const core_connection::SessionReport report = state.session_reports.borrow();
  if (report.id == 0)
    co_return json::Value(nullptr);
  json::Object status;
  status.add("id", json::Value(report.id));
  status.add("role", json::Value(role_name(report.role)));
  status.add("peerId", json::Value(report.peer_id));
  status.add("active", json::Value(report.active));
  status.add("end", report.active ? json::Value(nullptr) : json::Value(end_name(report.end)));
  status.add("detail", json::Value(report.detail));
  co_return json::Value(std::move(status));
}

}  // namespace remote_desktop_app::commands::connection
