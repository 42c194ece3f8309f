#pragma once

#include "remote_desktop_app/shell/asset_set.hpp"

namespace remote_desktop_app::shell::testing {

// The files of tests/shell/pages, packed like the application's page. Target shell_test_page.
AssetSet test_page_assets();

}  // namespace remote_desktop_app::shell::testing
