#pragma once

#include "remote_desktop_core/connection/identity.hpp"

namespace remote_desktop_app::shell {

// Start-up's identity step, run before any display is opened: the installation's identity,
// loaded or created, or the end of the process with EXIT_IDENTITY_FAILED after the line
// "Не удалось прочитать конфиг Vantu: {}" (the error's text) on standard error.
remote_desktop_core::connection::Identity load_identity_or_exit();

}  // namespace remote_desktop_app::shell
