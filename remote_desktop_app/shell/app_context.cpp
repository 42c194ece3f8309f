#include "remote_desktop_app/shell/app_context.hpp"

#include "remote_desktop_app/shell/content_security_policy.hpp"
#include "remote_desktop_app/shell/product.hpp"
#include "remote_desktop_app/shell/store_plugin.hpp"

namespace remote_desktop_app::shell {

AppContext build_app_context(AssetSet assets) {
  AppContext context;
  context.product_name = PRODUCT_NAME;
  context.version = VERSION;
  context.identifier = "com.dalvenick.desktop";
  context.window = WindowConfig{
      .label = "main",
      .title = context.product_name,
      .width = 900,
      .height = 600,
      .resizable = true,
      .start_path = "/index.html",
  };
  context.content_security_policy = complete_policy(CONTENT_SECURITY_POLICY, assets.script_hashes);
  context.assets = assets;
  context.capability.window = context.window.label;
  for (const std::string_view command : StorePlugin::COMMANDS) {
    context.capability.commands.push_back(std::string(StorePlugin::PREFIX) + std::string(command));
  }
  context.icon = window_icon_rgba();
  return context;
}

}  // namespace remote_desktop_app::shell
