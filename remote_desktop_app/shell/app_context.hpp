#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "remote_desktop_app/shell/asset_set.hpp"
#include "remote_desktop_app/shell/capability.hpp"
#include "remote_desktop_app/shell/window_icon.hpp"

namespace remote_desktop_app::shell {

// The page is served from this origin; `'self'` in its policy means exactly it.
inline constexpr std::string_view PAGE_SCHEME = "dalvenick";
inline constexpr std::string_view PAGE_HOST = "localhost";
inline constexpr std::string_view PAGE_ORIGIN = "dalvenick://localhost";

// The one window.
struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = true;
  // The asset shown at start.
  std::string start_path;
};

// Everything the shell is configured with, built once before the window exists. Plain data:
// may be built on any thread and moved to the main thread.
struct AppContext {
  std::string product_name;
  std::string version;
  // Reverse-domain identifier; names the web view's data folders.
  std::string identifier;
  WindowConfig window;
  // The policy sent with documents, the script hashes already added.
  std::string content_security_policy;
  AssetSet assets;
  Capability capability;
  std::array<std::uint8_t, WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4> icon{};
};

// The application's configuration around the given page assets.
AppContext build_app_context(AssetSet assets);

}  // namespace remote_desktop_app::shell
