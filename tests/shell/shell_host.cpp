// A stand-in for the program around the shell: loads the identity (before any display is
// opened) and checks the page bridge, then opens the window with the test page (or the
// application's page when given "ui") and a fake dispatcher, its store beside the identity file,
// and exits as the program does.
//   shell_host [ui]

#include <cstring>

#include "remote_desktop_app/shell/app_context.hpp"
#include "remote_desktop_app/shell/command_router.hpp"
#include "remote_desktop_app/shell/exit_status.hpp"
#include "remote_desktop_app/shell/identity_step.hpp"
#include "remote_desktop_app/shell/main_thread.hpp"
#include "remote_desktop_app/shell/page_bridge_step.hpp"
#include "remote_desktop_app/shell/shell.hpp"
#include "remote_desktop_app/shell/store_plugin.hpp"
#include "tests/shell/fake_dispatcher.hpp"
#include "tests/shell/test_page.hpp"
#ifdef RD_HAVE_UI_ASSETS
#include "remote_desktop_app/shell/embedded_assets.hpp"
#endif

using namespace remote_desktop_app::shell;

int main(int argc, char** argv) {
  const remote_desktop_core::connection::Identity identity = load_identity_or_exit();
  check_page_bridge_or_exit();
  init_gtk_or_exit();
  AssetSet assets = testing::test_page_assets();
#ifdef RD_HAVE_UI_ASSETS
  if (argc > 1 && std::strcmp(argv[1], "ui") == 0)
    assets = embedded_assets();
#endif
  testing::FakeDispatcher dispatcher;
  StorePlugin store(identity.path.parent_path() / "store.json");
  AppContext context = build_app_context(assets);
  CommandRouter router(dispatcher, &store, context.capability);
  Shell shell(std::move(context), router);
  exit_process(shell.run());
}
