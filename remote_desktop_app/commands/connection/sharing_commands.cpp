#include "remote_desktop_app/commands/connection/sharing_commands.hpp"

#include <optional>
#include <utility>

#include "remote_desktop_app/commands/connection/identity_commands.hpp"
#include "remote_desktop_app/commands/connection/online_commands.hpp"
#include "remote_desktop_app/commands/connection/share_preparation.hpp"
#include "remote_desktop_core/connection/sharing_session.hpp"
#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_app::commands::connection {

namespace {
constexpr core::log::Target logger{"remote_desktop_app::commands::connection"};
namespace core_connection = core::connection;
}  // namespace

namespace {

boost::asio::awaitable<CommandResult<std::string>> share_screen_steps(const Environment& env,
                                                                      std::string peer_id) {
  state::AppState& state = *env.state;
  // Before the lock: a cancel from the page while this start waits for it counts.
  core_connection::SetupCancel cancel(*state.cancel_signal);
  auto manager = co_await state.connection_manager->lock();
  const std::uint32_t fps = state.fps.load(std::memory_order_relaxed);
  CommandResult<void> prepared = prepare_share_pipeline(*manager, fps, env.options.devices);
  if (!prepared)
    co_return prepared.error();

  OwnIdentity own = co_await read_own_identity(state);
  if (!own.password_hash)
    co_return rejection(NO_PASSWORD);

  CommandResult<void> online = co_await go_online_step(env, *manager, std::move(own.peer_id));
  if (!online)
    co_return online.error();
  core::error::Result<void> shared = co_await core_connection::run_sharing_session(
      *manager, peer_id, std::move(*own.password_hash), env.options.sharing, std::move(cancel));
  if (!shared)
    co_return core_error_text(shared.error());
  logger.info("Экран отдан пиру {}", peer_id);
  co_return std::string("Sharing");
}

}  // namespace

boost::asio::awaitable<CommandResult<std::string>> share_screen(const Environment& env,
                                                                std::string peer_id) {
  logger.info("Отдаём экран пиру {}", peer_id);
  std::string target = peer_id;
  CommandResult<std::string> shared = co_await share_screen_steps(env, std::move(target));
  if (!shared)
    logger.warn("Не удалось отдать экран пиру {}: {}", peer_id, shared.error().text());
  co_return shared;
}

}  // namespace remote_desktop_app::commands::connection
