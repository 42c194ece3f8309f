#include "remote_desktop_core/platform/x_display.hpp"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) break its headers.
#include <X11/Xlib.h>

#include "tests/support/private_x_server.hpp"

namespace remote_desktop_core::platform {
namespace {

using error::CoreError;
using error::ErrorKind;

constexpr Window NO_SUCH_WINDOW = 0x7;  // outside every client's resource range

TEST(XDisplayTest, XErrorsBecomeErrorsOfTheOwnersKindOnce) {
  struct Case {
    XDisplay::MakeError make;
    ErrorKind kind;
    const char* prefix;
  };
  const Case cases[] = {
      {CoreError::capture, ErrorKind::Capture, "Capture error: XMapWindow: BadWindow"},
      {CoreError::input, ErrorKind::Input, "Input error: XMapWindow: BadWindow"},
  };
  for (const auto& c : cases) {
    auto display = XDisplay::open("", c.make);
    ASSERT_TRUE(display) << display.error();
    XMapWindow((*display)->get(), NO_SUCH_WINDOW);
    auto checked = (*display)->check("XMapWindow");
    ASSERT_TRUE(checked.has_error());
    EXPECT_EQ(checked.error().kind(), c.kind);
    EXPECT_TRUE(checked.error().text().starts_with(c.prefix)) << checked.error().text();
    EXPECT_NE(checked.error().text().find("(request 8.0)"), std::string::npos)
        << checked.error().text();
    EXPECT_TRUE((*display)->check("nothing"));  // recorded once, then cleared
  }
}

int foreign_errors = 0;
int count_foreign_error(Display*, XErrorEvent*) {
  ++foreign_errors;
  return 0;
}

TEST(XDisplayTest, ErrorsOfOtherConnectionsGoToTheHandlerInstalledBefore) {
  XSetErrorHandler(count_foreign_error);
  auto ours = XDisplay::open("", CoreError::capture);  // installs ours on top, chained
  ASSERT_TRUE(ours) << ours.error();
  Display* foreign = XOpenDisplay(nullptr);
  ASSERT_NE(foreign, nullptr);
  foreign_errors = 0;
  XMapWindow(foreign, NO_SUCH_WINDOW);
  XSync(foreign, False);
  EXPECT_EQ(foreign_errors, 1);
  EXPECT_TRUE((*ours)->check("unrelated"));
  XCloseDisplay(foreign);
}

TEST(XDisplayTest, LostConnectionFailsEveryLaterCheck) {
  test::PrivateXServer server;
  auto display = XDisplay::open(server.name(), CoreError::input);
  ASSERT_TRUE(display) << display.error();
  EXPECT_TRUE((*display)->check("before"));
  server.stop();
  for (const char* what : {"first", "second"}) {
    auto checked = (*display)->check(what);
    ASSERT_TRUE(checked.has_error());
    EXPECT_EQ(checked.error().text(), "Input error: connection to the X server lost") << what;
  }
  EXPECT_TRUE((*display)->lost());
}

TEST(XDisplayTest, OpeningAMissingDisplayFails) {
  auto display = XDisplay::open(":97531", CoreError::input);
  ASSERT_TRUE(display.has_error());
  EXPECT_EQ(display.error().text(), "Input error: XOpenDisplay: cannot open display \":97531\"");
}

TEST(XDisplayTest, PrimaryAreaIsTheWholeScreenWithOneMonitor) {
  auto display = XDisplay::open("", CoreError::capture);
  ASSERT_TRUE(display) << display.error();
  EXPECT_EQ(primary_screen_area((*display)->get()), (ScreenArea{0, 0, 1920, 1080}));
}

}  // namespace
}  // namespace remote_desktop_core::platform
