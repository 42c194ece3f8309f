#pragma once

namespace remote_desktop_app::shell {

// Start-up's check of the page bridge, the web extension that carries the page's calls (see
// IpcBridge), run before anything of the window is built: when WebKit could not load it, the
// page would show with every call refused. Then the process ends with EXIT_PAGE_BRIDGE_MISSING
// after one line on standard error that names the file and why.
void check_page_bridge_or_exit();

}  // namespace remote_desktop_app::shell
