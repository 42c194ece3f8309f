#include "remote_desktop_core/platform/x_owners.hpp"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) break its headers.
#include <X11/Xlib.h>

#include <optional>
#include <utility>

#include "remote_desktop_core/platform/x_display.hpp"

namespace remote_desktop_core::platform {
namespace {

using error::CoreError;

// Whether `window` still exists, asked on a connection of its own.
bool window_exists(XDisplay& observer, Window window) {
  XWindowAttributes attributes;
  XGetWindowAttributes(observer.get(), window, &attributes);
  return observer.check("XGetWindowAttributes").has_value();
}

// Creates a window, telling its id, and fails at `failing_step` (0, 1, 2) or succeeds with it.
error::Result<XWindow> make_window(XDisplay& x, int failing_step, Window& created) {
  Display* dpy = x.get();
  XWindow window(dpy, XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0));
  created = window.get();
  if (failing_step == 0)
    return x.fail("first step");
  XSelectInput(dpy, window.get(), PropertyChangeMask);
  if (failing_step == 1)
    return x.fail("second step");
  if (auto e = x.check("XCreateSimpleWindow"); !e)
    return e.error();
  if (failing_step == 2)
    return x.fail("third step");
  return window;
}

TEST(XOwnersTest, AWindowGoesOnEveryEarlyReturnAndOnlyOnce) {
  auto owner = XDisplay::open("", CoreError::input);
  auto observer = XDisplay::open("", CoreError::input);
  ASSERT_TRUE(owner && observer);
  for (int step = 0; step <= 2; ++step) {
    SCOPED_TRACE(step);
    Window created = 0;
    auto made = make_window(**owner, step, created);
    ASSERT_TRUE(made.has_error());
    ASSERT_NE(created, 0u);
    XSync((*owner)->get(), False);
    EXPECT_FALSE(window_exists(**observer, created)) << "left behind";
    EXPECT_TRUE((*owner)->check("destroyed once")) << "destroyed twice";
  }
}

TEST(XOwnersTest, AMovedWindowBelongsToItsNewOwner) {
  auto owner = XDisplay::open("", CoreError::input);
  auto observer = XDisplay::open("", CoreError::input);
  ASSERT_TRUE(owner && observer);
  Window id = 0;
  auto made = make_window(**owner, 3, id);
  ASSERT_TRUE(made) << made.error();
  std::optional<XWindow> kept;
  {
    XWindow moved = std::move(*made);
    kept.emplace(std::move(moved));
  }
  XSync((*owner)->get(), False);
  EXPECT_TRUE(window_exists(**observer, id));
  kept.reset();
  XSync((*owner)->get(), False);
  EXPECT_FALSE(window_exists(**observer, id));
  EXPECT_TRUE((*owner)->check("destroyed once")) << "destroyed twice";
}

}  // namespace
}  // namespace remote_desktop_core::platform
