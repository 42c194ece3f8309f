#pragma once

#include "remote_desktop_app/shell/asset_set.hpp"

namespace remote_desktop_app::shell {

// The application's page (the files of ui/), packed at build time. Target rd_ui_assets.
AssetSet embedded_assets();

}  // namespace remote_desktop_app::shell
