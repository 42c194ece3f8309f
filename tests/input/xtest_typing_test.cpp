// Typed characters against a real X keyboard in many states, on an X server of the test's own
// (its keyboard layout is changed, which no other test may see).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "remote_desktop_core/input/system_input_injector.hpp"
#include "remote_desktop_core/input/xtest_injector.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/private_x_server.hpp"
#include "tests/support/recording_input_platform.hpp"
#include "tests/support/x_test_window.hpp"

// Last: Xlib's macros (None, Bool) break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace remote_desktop_core::input {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using Lines = std::vector<std::string>;

// The sharing side's keyboard before the viewer types.
struct KeyboardState {
  const char* name;
  const char* layouts;  // as setxkbmap takes them, the first is group 0
  int locked_group = 0;
  bool caps_lock = false;
  bool num_lock = false;
  Modifiers held{};  // the events' own modifiers
};

constexpr Modifiers SHIFT{.shift = true};

const KeyboardState STATES[] = {
    {"plain", "us"},
    {"Caps Lock on", "us", 0, true},
    {"Num Lock on", "us", 0, false, true},
    {"Shift held by the event", "us", 0, false, false, SHIFT},
    {"Russian layout first", "ru,us"},
    {"second group active", "us,ru", 1},
    // No Latin letters on any key: they are typed through keys without symbols.
    {"Russian layout only", "ru"},
    // @ [ ] { } \ | ~ are on AltGr levels; ^ and ` are dead keys only.
    {"German layout", "de"},
    {"everything at once", "ru,us", 0, true, true, SHIFT},
};

std::string printable_ascii() {
  std::string text;
  for (char c = 0x20; c <= 0x7E; ++c)
    text += c;
  return text;
}

Modifiers with(Modifiers a, Modifiers b) {
  return {a.ctrl || b.ctrl, a.alt || b.alt, a.shift || b.shift, a.meta || b.meta};
}

// The whole core keyboard map, to see that typing leaves it as it found it.
std::vector<KeySym> keyboard_mapping(Display* display) {
  int min = 0;
  int max = 0;
  XDisplayKeycodes(display, &min, &max);
  int per_key = 0;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per_key);
  std::vector<KeySym> out(syms, syms + (max - min + 1) * per_key);
  XFree(syms);
  return out;
}

void set_keyboard(const std::string& display, const KeyboardState& state, Display* control) {
  const std::string command =
      fmt::format("setxkbmap -display {} -layout {}", display, state.layouts);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const unsigned num_lock = XkbKeysymToModifiers(control, XK_Num_Lock);
  ASSERT_NE(num_lock, 0u);
  const unsigned locked = (state.caps_lock ? LockMask : 0) | (state.num_lock ? num_lock : 0);
  XkbLockModifiers(control, XkbUseCoreKbd, LockMask | num_lock, locked);
  XkbLockGroup(control, XkbUseCoreKbd, static_cast<unsigned>(state.locked_group));
  XSync(control, False);
}

// The locked modifiers and group, as "mods 0x2 group 1".
std::string locks(Display* display) {
  XkbStateRec state{};
  XkbGetState(display, XkbUseCoreKbd, &state);
  return fmt::format("mods {:#x} group {}", state.locked_mods, state.locked_group);
}

// Every printable character typed one after the other comes out exactly, and so do shortcuts
// with Ctrl and Alt; the keyboard's state and map are as they were once the injector is gone.
TEST(XTestTypingTest, EveryPrintableCharacterArrivesExactlyInEveryKeyboardState) {
  test::PrivateXServer server("1024x768x24");
  test::XTestWindow window(0, 0, 200, 200, server.name());
  Display* control = window.display();
  const std::string expected_text = printable_ascii();
  for (const KeyboardState& state : STATES) {
    SCOPED_TRACE(state.name);
    set_keyboard(server.name(), state, control);
    const std::vector<KeySym> mapping_before = keyboard_mapping(control);
    const std::string locks_before = locks(control);
    window.events();
    const std::size_t typed_before = window.wait_for_text(0, 0ms).size();
    const std::size_t events_before = window.events().size();
    {
      auto platform = open_xtest_input(server.name());
      ASSERT_TRUE(platform) << platform.error();
      SystemInputInjector injector(
          std::move(*platform),
          std::make_unique<test::FakeClipboard>(std::make_shared<test::InputRecord>()));
      // One at a time, as a program reads its input: a character typed through a key without
      // symbols must be read before that key is given another one.
      for (std::size_t i = 0; i < expected_text.size(); ++i) {
        auto typed = injector.inject_event(KeyDown{std::string(1, expected_text[i]), state.held});
        ASSERT_TRUE(typed) << typed.error();
        const std::string text = window.wait_for_text(typed_before + i + 1, EVENT_DEADLINE);
        ASSERT_EQ(text.substr(typed_before), expected_text.substr(0, i + 1));
      }
      const KeyDown shortcuts[] = {
          {"c", with(state.held, {.ctrl = true})},
          {"x", with(state.held, {.alt = true})},
          {"C", with(state.held, {.ctrl = true, .shift = true})},
      };
      for (const KeyDown& shortcut : shortcuts) {
        auto typed = injector.inject_event(shortcut);
        ASSERT_TRUE(typed) << shortcut.key << ": " << typed.error();
      }
      window.wait_for_text(typed_before + expected_text.size() + 3, EVENT_DEADLINE);
      EXPECT_EQ(locks(control), locks_before) << "while the injector holds the keyboard";
    }
    Lines presses;
    const Lines events = window.events();
    for (auto e = events.begin() + static_cast<std::ptrdiff_t>(events_before); e != events.end();
         ++e) {
      if (*e == "key press c ctrl" || *e == "key press x alt" || *e == "key press C ctrl shift")
        presses.push_back(*e);
    }
    EXPECT_EQ(presses, (Lines{"key press c ctrl", "key press x alt", "key press C ctrl shift"}));
    EXPECT_EQ(locks(control), locks_before);
    EXPECT_EQ(keyboard_mapping(control), mapping_before) << "keys given symbols are restored";
    EXPECT_EQ(test::held_keys_and_buttons(control), Lines{});
  }
}

}  // namespace
}  // namespace remote_desktop_core::input
