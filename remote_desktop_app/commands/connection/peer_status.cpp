#include "remote_desktop_app/commands/connection/peer_status.hpp"

#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_app::commands::connection {

namespace {
constexpr remote_desktop_core::log::Target logger{"remote_desktop_app::commands::connection"};
}  // namespace

boost::asio::awaitable<CommandResult<bool>> check_peer_online(std::string) {
  logger.error("check_peer_online ещё не реализован, всегда false");
  co_return false;
}

}  // namespace remote_desktop_app::commands::connection
