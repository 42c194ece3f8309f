#include "remote_desktop_core/input/xtest_injector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "remote_desktop_core/input/system_input_injector.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/injector_fixture.hpp"
#include "tests/support/private_x_server.hpp"
#include "tests/support/recording_input_platform.hpp"
#include "tests/support/x_test_window.hpp"

namespace remote_desktop_core::input {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using Lines = std::vector<std::string>;

constexpr Modifiers NONE{};
constexpr Modifiers CTRL{.ctrl = true};
constexpr Modifiers SHIFT{.shift = true};

Lines without_motion(const Lines& lines) {
  Lines out;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
               [](const std::string& l) { return !l.starts_with("motion"); });
  return out;
}

class XTestInjectorTest : public test::InjectorTest {
 protected:
  // Waits until the window has seen `count` events other than motion.
  Lines wait_for(test::XTestWindow& window, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
    Lines seen;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = without_motion(window.wait_for_events(window.events().size() + 1, 100ms));
      if (seen.size() >= count)
        break;
    }
    return seen;
  }
};

TEST_F(XTestInjectorTest, PointerLandsOnTheRequestedPixelClampedToTheScreen) {
  test::XTestWindow window(0, 0, 10, 10);  // a connection to ask the server
  struct Case {
    InputEvent event;
    test::PointerPosition expected;
  };
  const Case cases[] = {
      {MouseMove{300, 200}, {300, 200}},
      {MouseMove{300, 200}, {300, 200}},
      {MouseMove{1919, 1079}, {1919, 1079}},
      {MouseMove{-50, 99999}, {0, 1079}},
      {MouseMove{INT32_MAX, INT32_MIN}, {1919, 0}},
      {MouseDown{MouseButton::Left, 100, 50}, {100, 50}},
      {MouseUp{MouseButton::Left, 120, 50}, {120, 50}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(injector->inject_event(c.event));
    EXPECT_EQ(test::query_pointer(window.display()), c.expected);
  }
}

TEST_F(XTestInjectorTest, ClickKeysWithModifiersAndTypedCharactersArriveInOrder) {
  test::XTestWindow window(50, 30, 400, 300);
  inject({
      MouseDown{MouseButton::Left, 100, 50},
      MouseUp{MouseButton::Left, 120, 50},
      KeyDown{"Enter", CTRL},
      KeyUp{"Enter", NONE},
      KeyDown{"A", SHIFT},
      KeyDown{"a", NONE},
      KeyDown{"A", NONE},
      KeyDown{"!", NONE},
      KeyDown{"ж", NONE},
      KeyDown{"Escape", NONE},
      KeyUp{"ESC", NONE},
  });
  const Lines expected = {
      "press 1 at 100,50",
      "release 1 at 120,50",
      "key press Control_L",
      "key press Return ctrl",
      "key release Control_L ctrl",
      "key release Return",
      // Shift from the modifiers: the typed capital needs no second one.
      "key press Shift_L",
      "key press A shift",
      "key release A shift",
      "key release Shift_L shift",
      "key press a",
      "key release a",
      // Without shift held, the second level adds Shift around the character.
      "key press Shift_L",
      "key press A shift",
      "key release A shift",
      "key release Shift_L shift",
      "key press Shift_L",
      "key press exclam shift",
      "key release exclam shift",
      "key release Shift_L shift",
      "key press Escape",
      "key release Escape",
  };
  EXPECT_EQ(wait_for(window, expected.size()), expected);
}

// A modifier held by its own KeyDown is in the state of every button event until its KeyUp, and
// typing meanwhile neither lets go of it nor presses it again.
TEST_F(XTestInjectorTest, HeldModifiersReachClicksDragsWheelAndTyping) {
  constexpr Modifiers ALT{.alt = true};
  constexpr Modifiers META{.meta = true};
  test::XTestWindow window(50, 30, 400, 300);
  inject({
      KeyDown{"Shift", SHIFT},
      MouseDown{MouseButton::Left, 100, 50},
      MouseUp{MouseButton::Left, 100, 50},
      KeyDown{"A", SHIFT},
      KeyUp{"A", SHIFT},
      KeyDown{"B", SHIFT},
      KeyDown{"C", SHIFT},
      KeyUp{"Shift", NONE},
      KeyDown{"Control", CTRL},
      MouseDown{MouseButton::Left, 110, 60},
      MouseUp{MouseButton::Left, 110, 60},
      MouseDown{MouseButton::Left, 120, 70},
      MouseMove{180, 90},
      MouseUp{MouseButton::Left, 200, 100},
      MouseWheel{1},
      KeyUp{"Control", NONE},
      KeyDown{"Alt", ALT},
      MouseDown{MouseButton::Left, 130, 80},
      MouseUp{MouseButton::Left, 230, 180},
      KeyUp{"Alt", NONE},
      KeyDown{"Meta", META},
      MouseDown{MouseButton::Right, 140, 90},
      MouseUp{MouseButton::Right, 140, 90},
      KeyUp{"Meta", NONE},
      MouseDown{MouseButton::Left, 150, 95},
      MouseUp{MouseButton::Left, 150, 95},
      KeyDown{"a", NONE},
  });
  const Lines expected = {
      "key press Shift_L",
      "press 1 at 100,50 shift",
      "release 1 at 100,50 shift",
      "key press A shift",
      "key release A shift",
      "key press B shift",
      "key release B shift",
      "key press C shift",
      "key release C shift",
      "key release Shift_L shift",
      "key press Control_L",
      "press 1 at 110,60 ctrl",
      "release 1 at 110,60 ctrl",
      "press 1 at 120,70 ctrl",
      "release 1 at 200,100 ctrl",
      "press 4 at 200,100 ctrl",
      "release 4 at 200,100 ctrl",
      "key release Control_L ctrl",
      "key press Alt_L",
      "press 1 at 130,80 alt",
      "release 1 at 230,180 alt",
      "key release Alt_L alt",
      "key press Super_L",
      "press 3 at 140,90 meta",
      "release 3 at 140,90 meta",
      "key release Super_L meta",
      // Each went up with its KeyUp.
      "press 1 at 150,95",
      "release 1 at 150,95",
      "key press a",
      "key release a",
  };
  EXPECT_EQ(wait_for(window, expected.size()), expected);
  EXPECT_EQ(window.wait_for_text(4, EVENT_DEADLINE), "ABCa");
  EXPECT_EQ(test::held_keys_and_buttons(window.display()), Lines{});
}

TEST_F(XTestInjectorTest, WheelTurnsOneClickPerNotchUpToTheCap) {
  test::XTestWindow window(50, 30, 400, 300);
  struct Case {
    std::int32_t delta;
    unsigned button;
    int clicks;
  };
  const Case cases[] = {
      {3, 4, 3}, {-1, 5, 1}, {1000, 4, MAX_WHEEL_CLICKS}, {INT32_MIN, 5, MAX_WHEEL_CLICKS}, {0, 4, 0},
  };
  ASSERT_TRUE(injector->inject_event(MouseMove{200, 200}));
  for (const auto& c : cases) {
    const auto before = without_motion(window.events()).size();
    ASSERT_TRUE(injector->inject_event(MouseWheel{c.delta}));
    Lines expected;
    for (int i = 0; i < c.clicks; ++i) {
      expected.push_back(fmt::format("press {} at 200,200", c.button));
      expected.push_back(fmt::format("release {} at 200,200", c.button));
    }
    const auto all = wait_for(window, before + expected.size());
    EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), expected)
        << "delta " << c.delta;
  }
}

TEST_F(XTestInjectorTest, ReleasingTheInjectorLetsGoOfHeldButtonsAndKeys) {
  test::XTestWindow window(50, 30, 400, 300);
  inject({
      MouseDown{MouseButton::Left, 100, 100},
      MouseMove{150, 120},  // mid-drag
      MouseDown{MouseButton::Right, 150, 120},
      KeyDown{"Enter", CTRL},
      KeyDown{"F5", NONE},
      KeyDown{"Control", CTRL},
      KeyDown{"Alt", {.ctrl = true, .alt = true}},
      KeyDown{"Meta", {.ctrl = true, .alt = true, .meta = true}},
      KeyDown{"Shift", {.ctrl = true, .alt = true, .shift = true, .meta = true}},
  });
  Lines held = test::held_keys_and_buttons(window.display());
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (Lines{"Alt_L", "Control_L", "F5", "Return", "Shift_L", "Super_L", "button 1",
                         "button 3"}));
  injector.reset();
  EXPECT_EQ(test::held_keys_and_buttons(window.display()), Lines{});
  const auto seen = without_motion(window.events());
  ASSERT_GE(seen.size(), 8u);
  // The drag ends where the pointer was; then the keys go, last pressed first.
  EXPECT_EQ(
      Lines(seen.end() - 8, seen.end()),
      (Lines{"release 1 at 150,120 ctrl alt shift meta", "release 3 at 150,120 ctrl alt shift meta",
             "key release Shift_L ctrl alt shift meta", "key release Super_L ctrl alt meta",
             "key release Alt_L ctrl alt", "key release Control_L ctrl", "key release F5",
             "key release Return"}));
}

TEST(XTestInputConnectionTest, LostServerFailsEveryEventWithoutEndingTheProcess) {
  test::PrivateXServer server;
  auto platform = open_xtest_input(server.name());
  ASSERT_TRUE(platform) << platform.error();
  auto record = std::make_shared<test::InputRecord>();
  SystemInputInjector injector(std::move(*platform), std::make_unique<test::FakeClipboard>(record));
  ASSERT_TRUE(injector.inject_event(MouseDown{MouseButton::Left, 10, 10}));
  server.stop();
  struct Case {
    InputEvent event;
    const char* error;
  };
  const Case cases[] = {
      {MouseMove{1, 1}, "Input error: Mouse move failed: connection to the X server lost"},
      {MouseWheel{1}, "Input error: Scroll failed: connection to the X server lost"},
      {KeyDown{"Tab", NONE}, "Input error: Key down failed: connection to the X server lost"},
      {KeyDown{"a", NONE}, "Input error: Text input failed: connection to the X server lost"},
  };
  for (const auto& c : cases) {
    auto r = injector.inject_event(c.event);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error().text(), c.error);
  }
}  // releasing the held button on a broken connection must not end the process either

TEST(XTestInputConnectionTest, CreationFailsWithTheReason) {
  auto platform = open_xtest_input(":97531");
  ASSERT_TRUE(platform.has_error());
  EXPECT_EQ(platform.error().text(), "Input error: XOpenDisplay: cannot open display \":97531\"");

  const std::string saved = std::getenv("DISPLAY");
  setenv("DISPLAY", ":97531", 1);
  auto injector = create_input_injector();
  setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_TRUE(injector.has_error());
  EXPECT_EQ(injector.error().text(),
            "Input error: Failed to create the input simulator: XOpenDisplay: cannot open display "
            "\":97531\"");
}

}  // namespace
}  // namespace remote_desktop_core::input
