#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace remote_desktop_app::shell::testing {

// Runs the GTK main loop until `done` holds or `timeout` has passed; returns `done()`.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Waits for the web view's current load to finish; false on a failed load or the time-out.
bool wait_for_load(WebKitWebView* view, std::chrono::milliseconds timeout);

// Runs `body` as an async function in the page and waits for its result as JSON text (nothing
// for undefined); a thrown exception or the time-out gives "error: ...".
std::string run_js(WebKitWebView* view, const std::string& body,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace remote_desktop_app::shell::testing
