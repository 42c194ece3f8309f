#include "remote_desktop_app/shell/identity_step.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "remote_desktop_app/shell/exit_status.hpp"

namespace remote_desktop_app::shell {

remote_desktop_core::connection::Identity load_identity_or_exit() {
  auto identity = remote_desktop_core::connection::load_user_identity();
  if (!identity) {
    fmt::print(stderr, "Не удалось прочитать конфиг Vantu: {}\n", identity.error().text());
    exit_process(EXIT_IDENTITY_FAILED);
  }
  return std::move(*identity);
}

}  // namespace remote_desktop_app::shell
