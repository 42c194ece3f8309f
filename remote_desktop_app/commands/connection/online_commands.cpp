#include "remote_desktop_app/commands/connection/online_commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "remote_desktop_app/commands/connection/identity_commands.hpp"
#include "remote_desktop_app/commands/connection/listening_task.hpp"
#include "remote_desktop_app/signaling_url.hpp"
#include "remote_desktop_core/connection/go_online.hpp"
#include "remote_desktop_core/log/log.hpp"
#include "remote_desktop_core/runtime/task.hpp"

namespace remote_desktop_app::commands::connection {

namespace {
constexpr core::log::Target logger{"remote_desktop_app::commands::connection"};
namespace core_connection = core::connection;
using core::network::signaling::SignalingClient;
}  // namespace

boost::asio::awaitable<CommandResult<void>> go_online_step(
    const Environment& env, core_connection::ConnectionManager& manager, std::string own_id) {
  if (std::optional<std::string> unusable = signaling_url_warning(manager.signaling_url))
    co_return rejection(std::move(*unusable));
  core::error::Result<void> online = co_await core_connection::connect_signaling(
      std::move(own_id), manager, env.options.go_online);
  if (!online)
    co_return core_error_text(online.error());
  co_return CommandResult<void>{};
}

boost::asio::awaitable<CommandResult<std::string>> go_online(const Environment& env) {
  state::AppState& state = *env.state;
  OwnIdentity own = co_await read_own_identity(state);
  if (!own.password_hash)
    co_return rejection(NO_PASSWORD);

  std::shared_ptr<SignalingClient> client;
  {
    auto manager = co_await state.connection_manager->lock();
    if (!manager->signaling) {
      CommandResult<void> online = co_await go_online_step(env, *manager, std::move(own.peer_id));
      if (!online)
        co_return online.error();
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
  const std::uint32_t fps = state.fps.load(std::memory_order_relaxed);
  {
    // Checked, started and stored under one lock: two calls at the same time start one task.
    auto slot = co_await state.listener_task.lock();
    // The same task again would only lose what the running one has taken: a request it is
    // serving, or one that waits for the manager.
    const bool same = *slot && !(*slot)->task.is_finished() && (*slot)->client.lock() == client &&
                      (*slot)->password_hash == *own.password_hash && (*slot)->fps == fps;
    if (!same) {
      if (*slot)
        (*slot)->task.abort();
      std::weak_ptr<SignalingClient> named = client;
      std::string hash = *own.password_hash;
      core::runtime::Task task = core::runtime::spawn(
          env.runtime(),
          run_listening_mode(std::move(*own.password_hash), std::move(client),
                             state.connection_manager, fps, env.options),
          "listening mode");
      *slot = state::ListeningTask{std::move(task), std::move(named), std::move(hash), fps};
    }
  }
  logger.info("Режим ожидания включён");
  co_return std::string("Online");
}

boost::asio::awaitable<CommandResult<void>> go_offline(state::AppState& state) {
  auto slot = co_await state.listener_task.lock();
  std::optional<state::ListeningTask> listening = std::exchange(*slot, std::nullopt);
  if (listening) {
    listening->task.abort();
    logger.info("Режим ожидания выключен");
  }
  co_return CommandResult<void>{};
}

boost::asio::awaitable<CommandResult<bool>> is_listening(state::AppState& state) {
  auto slot = co_await state.listener_task.lock();
  co_return slot->has_value() && !(*slot)->task.is_finished();
}

boost::asio::awaitable<CommandResult<bool>> signaling_online(state::AppState& state) {
  auto slot = co_await state.signaling_status.lock();
  co_return slot->has_value() && (*slot)->borrow();
}

}  // namespace remote_desktop_app::commands::connection
