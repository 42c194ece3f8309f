#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "remote_desktop_app/shell/app_context.hpp"
#include "remote_desktop_app/shell/command_router.hpp"
#include "remote_desktop_app/shell/embedded_assets.hpp"
#include "remote_desktop_app/shell/main_thread.hpp"
#include "remote_desktop_app/shell/shell.hpp"
#include "tests/shell/fake_dispatcher.hpp"
#include "tests/shell/web_view_driver.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_app::shell {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;

// The application's own page in the real window: its modules and style sheet load under the
// served policy, and its invoke reaches the dispatcher through the bridge.
TEST(EmbeddedPage, RunsUnderItsPolicyAndTalksThroughTheBridge) {
  ASSERT_TRUE(init_gtk());
  testing::FakeDispatcher dispatcher;
  AppContext context = build_app_context(embedded_assets());
  CommandRouter router(dispatcher, nullptr, context.capability);
  Shell shell(std::move(context), router);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell.web_view());
  WebKitUserScript* recorder = webkit_user_script_new(
      "window.violations = []; document.addEventListener('securitypolicyviolation',"
      " (e) => window.violations.push(e.violatedDirective + ' ' + e.blockedURI));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(content, recorder);
  webkit_user_script_unref(recorder);
  shell.show();
  ASSERT_TRUE(testing::wait_for_load(shell.web_view(), EVENT_DEADLINE));

  // The own ID comes from get_session_id; the mount also asks for the password state and
  // listening, and goes online.
  const std::string shown = "document.querySelector('.session-id')?.textContent ?? null";
  EXPECT_TRUE(testing::run_until(
      [&] {
        return testing::run_js(shell.web_view(), "return " + shown + ";") == "\"123-456-789\"";
      },
      EVENT_DEADLINE))
      << testing::run_js(shell.web_view(), "return " + shown + ";");
  EXPECT_TRUE(
      testing::run_until([&] { return dispatcher.calls("go_online") >= 1; }, EVENT_DEADLINE));
  for (const char* command : {"get_session_id", "has_password", "is_listening"}) {
    EXPECT_GE(dispatcher.calls(command), 1u) << command;
  }
  EXPECT_EQ(testing::run_js(shell.web_view(), "return window.violations;"), "[]");
  EXPECT_EQ(
      testing::run_js(shell.web_view(), "return getComputedStyle(document.body).backgroundColor;"),
      "\"rgb(26, 26, 46)\"")
      << "the style sheet applies";
}

}  // namespace
}  // namespace remote_desktop_app::shell
