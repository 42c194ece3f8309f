#include "remote_desktop_app/commands/connection/identity_commands.hpp"

#include <utility>

#include "remote_desktop_core/connection/identity.hpp"
#include "remote_desktop_core/connection/session_id.hpp"
#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_app::commands::connection {

namespace {
constexpr remote_desktop_core::log::Target logger{"remote_desktop_app::commands::connection"};
namespace core_connection = remote_desktop_core::connection;
}  // namespace

boost::asio::awaitable<OwnIdentity> read_own_identity(state::AppState& state) {
  auto identity = co_await state.identity.lock();
  co_return OwnIdentity{core_connection::format_session_id(identity->session_id),
                        identity->password_hash};
}

boost::asio::awaitable<CommandResult<std::string>> get_session_id(state::AppState& state) {
  auto identity = co_await state.identity.lock();
  co_return core_connection::format_session_id(identity->session_id);
}

boost::asio::awaitable<CommandResult<bool>> has_password(state::AppState& state) {
  auto identity = co_await state.identity.lock();
  co_return identity->password_hash.has_value();
}

boost::asio::awaitable<CommandResult<void>> set_password(state::AppState& state,
                                                         std::string password) {
  {
    auto identity = co_await state.identity.lock();
    auto saved = core_connection::set_identity_password(*identity, password);
    if (!saved)
      co_return core_error_text(saved.error());
  }
  logger.info("Пароль доступа обновлён");
  co_return CommandResult<void>{};
}

}  // namespace remote_desktop_app::commands::connection
