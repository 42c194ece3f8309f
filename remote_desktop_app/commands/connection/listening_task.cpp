#include "remote_desktop_app/commands/connection/listening_task.hpp"

#include <chrono>
#include <utility>

#include "remote_desktop_app/commands/connection/share_preparation.hpp"
#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/connection/sharing_session.hpp"
#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_app::commands::connection {

namespace {
constexpr core::log::Target logger{"remote_desktop_app::commands::connection"};
}  // namespace

boost::asio::awaitable<void> run_listening_mode(
    std::string password_hash, std::shared_ptr<core::network::signaling::SignalingClient> client,
    state::SharedManager manager, std::uint32_t fps, CommandOptions options) {
  // What was requested before is left unanswered: the requester did not find us listening.
  const core::connection::ConnectRequestAge age{std::chrono::steady_clock::now(),
                                                options.sharing.connect_request_max_age};
  for (;;) {
    auto request = co_await core::connection::wait_connect_request(client, age);
    if (!request) {
      logger.error("Режим ожидания прерван: {}", request.error().text());
      co_return;
    }
    const std::string peer_id = std::move(*request);
    logger.info("Входящий запрос от {}", peer_id);

    auto locked = co_await manager->lock();
    CommandResult<void> prepared = prepare_share_pipeline(*locked, fps, options.devices);
    if (!prepared) {
      logger.error("Не удалось подготовить захват: {}", prepared.error().text());
      continue;
    }
    core::error::Result<void> shared = co_await core::connection::run_sharing_session(
        *locked, peer_id, password_hash, options.sharing);
    if (!shared) {
      logger.error("Сессия с {} не состоялась: {}", peer_id, shared.error().text());
    } else {
      logger.info("Экран отдан {}", peer_id);
    }
  }
}

}  // namespace remote_desktop_app::commands::connection
