#include "remote_desktop_app/commands/connection/online_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "remote_desktop_app/commands/connection/identity_commands.hpp"
#include "remote_desktop_app/commands/connection/listening_task.hpp"
#include "remote_desktop_core/connection/go_online.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/runtime/task.hpp"

namespace remote_desktop_app::commands::connection {

namespace {
constexpr core::log::Target logger{"remote_desktop_app::commands::connection"};
namespace core_connection = core::connection;
using core::network::signaling::SignalingClient;
}  // namespace

boost::asio::awaitable<CommandResult<std::string>> go_online(const Environment& env) {
  state::AppState& state = *env.state;
  OwnIdentity own = co_await read_own_identity(state);
  if (!own.password_hash)
    co_return rejection(NO_PASSWORD);

  std::shared_ptr<SignalingClient> client;
  {
    auto manager = co_await state.connection_manager->lock();
    if (!manager->signaling) {
      core::error::Result<void> online = co_await core_connection::connect_signaling(
          std::move(own.peer_id), *manager, env.options.go_online);
      if (!online)
        co_return core_error_text(online.error());
    }
    if (!manager->signaling)
      co_return rejection("Сигналинг не поднялся");
    client = manager->signaling;
  }

  core::runtime::WatchReceiver<bool> status = client->subscribe_online_status();
  {
    auto slot = co_await state.signaling_status.lock();
    *slot = std::move(status);
  }
  {
    auto slot = co_await state.listener_task.lock();
    std::optional<core::runtime::Task> previous = std::exchange(*slot, std::nullopt);
    if (previous)
      previous->abort();
  }

  state::SharedManager manager = state.connection_manager;
  const std::uint32_t fps = state.fps.load(std::memory_order_relaxed);
  core::runtime::Task task =
      core::runtime::spawn(env.runtime(),
                           run_listening_mode(std::move(*own.password_hash), std::move(client),
                                              std::move(manager), fps, env.options),
                           "listening mode");
  {
    auto slot = co_await state.listener_task.lock();
    // Stored by a go_online that ran at the same time, after this one emptied the slot.
    if (*slot)
      (*slot)->abort();
    *slot = std::move(task);
  }
  logger.info("Режим ожидания включён");
  co_return std::string("Online");
}

boost::asio::awaitable<CommandResult<void>> go_offline(state::AppState& state) {
  auto slot = co_await state.listener_task.lock();
  std::optional<core::runtime::Task> task = std::exchange(*slot, std::nullopt);
  if (task) {
    task->abort();
    logger.info("Режим ожидания выключен");
  }
  co_return CommandResult<void>{};
}

boost::asio::awaitable<CommandResult<bool>> is_listening(state::AppState& state) {
  auto slot = co_await state.listener_task.lock();
  co_return slot->has_value() && !(*slot)->is_finished();
}

boost::asio::awaitable<CommandResult<bool>> signaling_online(state::AppState& state) {
  auto slot = co_await state.signaling_status.lock();
  co_return slot->has_value() && (*slot)->borrow();
}

}  // namespace remote_desktop_app::commands::connection
