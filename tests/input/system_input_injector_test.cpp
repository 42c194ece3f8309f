#include "remote_desktop_core/input/system_input_injector.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <optional>
#include <thread>

#include "tests/support/recording_input_platform.hpp"

namespace remote_desktop_core::input {
namespace {

using Calls = std::vector<std::string>;

constexpr Modifiers NONE{};
constexpr Modifiers CTRL{.ctrl = true};
constexpr Modifiers SHIFT{.shift = true};
constexpr Modifiers CTRL_SHIFT{.ctrl = true, .shift = true};
constexpr Modifiers ALL{.ctrl = true, .alt = true, .shift = true, .meta = true};

struct Injection {
  std::shared_ptr<test::InputRecord> record = std::make_shared<test::InputRecord>();
  std::optional<SystemInputInjector> injector{
      std::in_place, std::make_unique<test::RecordingInputPlatform>(record),
      std::make_unique<test::FakeClipboard>(record)};
};

struct SequenceCase {
  const char* name;
  std::vector<InputEvent> events;
  Calls expected;
};

// Each case's events, injected by a fresh injector, make its calls and nothing else.
template <std::size_t N>
void expect_sequences(const SequenceCase (&cases)[N]) {
  for (const SequenceCase& c : cases) {
    Injection i;
    for (const auto& event : c.events) {
      auto r = i.injector->inject_event(event);
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    }
    EXPECT_EQ(i.record->calls(), c.expected) << c.name;
  }
}

// The platform calls that each event makes, in order, when every call succeeds.
TEST(SystemInputInjectorTest, CallSequences) {
  const SequenceCase cases[] = {
      {"press, move and release make a drag",
       {MouseDown{MouseButton::Left, 100, 50}, MouseUp{MouseButton::Left, 120, 50}},
       {"move 100 50", "button Left down", "move 120 50", "button Left up"}},
      {"other buttons",
       {MouseDown{MouseButton::Right, 1, 2}, MouseUp{MouseButton::Middle, 3, 4}},
       {"move 1 2", "button Right down", "move 3 4", "button Middle up"}},
      {"the same position twice", {MouseMove{7, 8}, MouseMove{7, 8}}, {"move 7 8", "move 7 8"}},
      {"positions pass unchanged to the platform, which clamps them",
       {MouseMove{-5, INT_MAX}},
       {"move -5 2147483647"}},
      {"wheel: 120 per notch, zero still sent",
       {MouseWheel{3}, MouseWheel{-1}, MouseWheel{0}},
       {"wheel 360", "wheel -120", "wheel 0"}},
      {"wheel: clamped to 32 bits instead of overflowing",
       {MouseWheel{INT_MAX}, MouseWheel{INT_MIN}, MouseWheel{17895697}, MouseWheel{17895698}},
       {"wheel 2147483647", "wheel -2147483648", "wheel 2147483640", "wheel 2147483647"}},
      {"named key with ctrl stays down until its KeyUp",
       {KeyDown{"Enter", CTRL}, KeyUp{"Enter", NONE}},
       {"key Control down", "key Return down", "key Control up", "key Return up"}},
      {"one character is typed, its KeyUp does nothing",
       {KeyDown{"a", NONE}, KeyUp{"a", NONE}},
       {"type a"}},
      {"upper case with shift",
       {KeyDown{"A", SHIFT}, KeyUp{"A", SHIFT}},
       {"key Shift down", "type A", "key Shift up"}},
      {"the space character is typed", {KeyDown{" ", NONE}, KeyUp{" ", NONE}}, {"type  "}},
      {"the Space key is pressed until KeyUp space",
       {KeyDown{"Space", NONE}, KeyUp{"space", NONE}},
       {"key Space down", "key Space up"}},
      {"names match in any case",
       {KeyDown{"ESC", NONE}, KeyDown{"Esc", NONE}, KeyDown{"escape", NONE}},
       {"key Escape down", "key Escape down", "key Escape down"}},
      {"unmapped names press only the modifiers",
       {KeyDown{"F13", NONE}, KeyDown{"Home", CTRL}},
       {"key Control down", "key Control up"}},
      {"one non-ASCII character is no byte long enough to type",
       {KeyDown{"ж", NONE}, KeyDown{"é", NONE}, KeyUp{"ж", NONE}},
       {}},
      {"Shift itself with shift set is held until its KeyUp",
       {KeyDown{"Shift", SHIFT}, KeyUp{"Shift", NONE}},
       {"key Shift down", "key Shift up"}},
      {"empty key name",
       {KeyDown{"", CTRL}, KeyUp{"", NONE}},
       {"key Control down", "key Control up"}},
      {"KeyUp of an unmapped name, modifiers ignored", {KeyUp{"Home", ALL}}, {}},
      {"modifiers pressed in order, released in reverse",
       {KeyDown{"a", ALL}},
       {"key Control down", "key Alt down", "key Shift down", "key Meta down", "type a",
        "key Meta up", "key Shift up", "key Alt up", "key Control up"}},
      {"clipboard goes to the clipboard, not the input",
       {ClipboardSet{"Привет"}, ClipboardSet{""}},
       {"clipboard set Привет", "clipboard set "}},
  };
  expect_sequences(cases);
}

// A modifier key's own KeyDown holds it until its KeyUp; the events meanwhile find it down and
// leave it so.
TEST(SystemInputInjectorTest, HeldModifiersStayDownUntilTheirKeyUp) {
  constexpr Modifiers ALT{.alt = true};
  constexpr Modifiers META{.meta = true};
  constexpr Modifiers CTRL_ALT{.ctrl = true, .alt = true};
  constexpr Modifiers CTRL_ALT_SHIFT{.ctrl = true, .alt = true, .shift = true};
  const SequenceCase cases[] = {
      {"Shift+click",
       {KeyDown{"Shift", SHIFT}, MouseDown{MouseButton::Left, 1, 2},
        MouseUp{MouseButton::Left, 1, 2}, KeyUp{"Shift", NONE}},
       {"key Shift down", "move 1 2", "button Left down", "move 1 2", "button Left up",
        "key Shift up"}},
      {"Ctrl+wheel",
       {KeyDown{"Control", CTRL}, MouseWheel{1}, KeyUp{"Control", NONE}},
       {"key Control down", "wheel 120", "key Control up"}},
      {"typing with Shift held",
       {KeyDown{"Shift", SHIFT}, KeyDown{"A", SHIFT}, KeyUp{"A", SHIFT}, KeyDown{"B", SHIFT},
        KeyDown{"C", SHIFT}, KeyUp{"Shift", NONE}},
       {"key Shift down", "type A", "type B", "type C", "key Shift up"}},
      {"a named key with Ctrl held",
       {KeyDown{"Control", CTRL}, KeyDown{"Enter", CTRL}, KeyUp{"Enter", CTRL},
        KeyUp{"Control", NONE}},
       {"key Control down", "key Return down", "key Return up", "key Control up"}},
      {"a modifier that is not held is still pressed around the key",
       {KeyDown{"Shift", SHIFT}, KeyDown{"A", CTRL_SHIFT}},
       {"key Shift down", "key Control down", "type A", "key Control up"}},
      {"all four held, any case, released in any order",
       {KeyDown{"control", CTRL}, KeyDown{"ALT", CTRL_ALT}, KeyDown{"Shift", CTRL_ALT_SHIFT},
        KeyDown{"Meta", ALL}, KeyUp{"Alt", {.ctrl = true, .shift = true, .meta = true}},
        KeyUp{"Control", {.shift = true, .meta = true}}, KeyUp{"Meta", SHIFT},
        KeyUp{"Shift", NONE}},
       {"key Control down", "key Alt down", "key Shift down", "key Meta down", "key Alt up",
        "key Control up", "key Meta up", "key Shift up"}},
      {"other names of the Windows key",
       {KeyDown{"OS", META}, KeyUp{"OS", NONE}, KeyDown{"Super", META}, KeyUp{"super", NONE}},
       {"key Meta down", "key Meta up", "key Meta down", "key Meta up"}},
      // A page that reports the state from before the key still gets the key held.
      {"the key's own flag does not matter",
       {KeyDown{"Alt", NONE}, MouseWheel{-1}, KeyUp{"Alt", ALT}},
       {"key Alt down", "wheel -120", "key Alt up"}},
      {"the browser repeating a held modifier's KeyDown",
       {KeyDown{"Shift", SHIFT}, KeyDown{"Shift", SHIFT}, KeyUp{"Shift", NONE}},
       {"key Shift down", "key Shift down", "key Shift up"}},
      // Its KeyUp went elsewhere: the page lost the focus while the modifier was down.
      {"a key event whose flags say a held modifier is up releases it first",
       {KeyDown{"Shift", SHIFT}, KeyDown{"a", NONE}, KeyDown{"Control", CTRL}, KeyUp{"x", NONE}},
       {"key Shift down", "key Shift up", "type a", "key Control down", "key Control up"}},
      {"a KeyUp of a modifier that is not held still releases it",
       {KeyUp{"Shift", NONE}},
       {"key Shift up"}},
  };
  expect_sequences(cases);
}

struct FailureCase {
  const char* name;
  InputEvent event;
  std::string failing;  // the call that fails
  Calls expected;       // the calls made, the failing one included
  std::string error;
};

// The first failing step ends the event with its own text; the steps after it are not made.
TEST(SystemInputInjectorTest, FirstFailureEndsTheEvent) {
  const FailureCase cases[] = {
      {"move", MouseMove{1, 2}, "move 1 2", {"move 1 2"}, "Mouse move failed: refused"},
      {"move before a press: no press",
       MouseDown{MouseButton::Left, 1, 2},
       "move 1 2",
       {"move 1 2"},
       "Mouse move failed: refused"},
      {"press",
       MouseDown{MouseButton::Left, 1, 2},
       "button Left down",
       {"move 1 2", "button Left down"},
       "Mouse down failed: refused"},
      {"move before a release: no release",
       MouseUp{MouseButton::Right, 3, 4},
       "move 3 4",
       {"move 3 4"},
       "Mouse move failed: refused"},
      {"release",
       MouseUp{MouseButton::Right, 3, 4},
       "button Right up",
       {"move 3 4", "button Right up"},
       "Mouse up failed: refused"},
      {"wheel", MouseWheel{2}, "wheel 240", {"wheel 240"}, "Scroll failed: refused"},
      {"Alt press after Ctrl",
       KeyDown{"a", ALL},
       "key Alt down",
       {"key Control down", "key Alt down"},
       "Failed to press Alt: refused"},
      {"Ctrl press",
       KeyDown{"a", CTRL},
       "key Control down",
       {"key Control down"},
       "Failed to press Ctrl: refused"},
      {"Shift press",
       KeyDown{"a", SHIFT},
       "key Shift down",
       {"key Shift down"},
       "Failed to press Shift: refused"},
      {"Meta press",
       KeyDown{"a", {.meta = true}},
       "key Meta down",
       {"key Meta down"},
       "Failed to press Meta: refused"},
      {"named key press leaves the modifier down",
       KeyDown{"Tab", CTRL},
       "key Tab down",
       {"key Control down", "key Tab down"},
       "Key down failed: refused"},
      {"typing",
       KeyDown{"x", SHIFT},
       "type x",
       {"key Shift down", "type x"},
       "Text input failed: refused"},
      {"release of a later modifier first",
       KeyDown{"a", CTRL_SHIFT},
       "key Shift up",
       {"key Control down", "key Shift down", "type a", "key Shift up"},
       "Failed to release Shift: refused"},
      {"Ctrl release",
       KeyDown{"a", CTRL},
       "key Control up",
       {"key Control down", "type a", "key Control up"},
       "Failed to release Ctrl: refused"},
      {"Alt release",
       KeyDown{"a", {.alt = true}},
       "key Alt up",
       {"key Alt down", "type a", "key Alt up"},
       "Failed to release Alt: refused"},
      {"Meta release",
       KeyDown{"a", {.meta = true}},
       "key Meta up",
       {"key Meta down", "type a", "key Meta up"},
       "Failed to release Meta: refused"},
      {"modifier key's own press",
       KeyDown{"Control", CTRL},
       "key Control down",
       {"key Control down"},
       "Key down failed: refused"},
      {"modifier key's own release",
       KeyUp{"Meta", NONE},
       "key Meta up",
       {"key Meta up"},
       "Key up failed: refused"},
      {"named key release",
       KeyUp{"F5", NONE},
       "key F5 up",
       {"key F5 up"},
       "Key up failed: refused"},
      {"clipboard",
       ClipboardSet{"x"},
       "clipboard set x",
       {"clipboard set x"},
       "Clipboard set failed: refused"},
  };
  for (const auto& c : cases) {
    Injection i;
    i.record->fail(c.failing);
    auto r = i.injector->inject_event(c.event);
    ASSERT_TRUE(r.has_error()) << c.name;
    EXPECT_EQ(r.error().kind(), error::ErrorKind::Input) << c.name;
    EXPECT_EQ(r.error().text(), "Input error: " + c.error) << c.name;
    EXPECT_EQ(i.record->calls(), c.expected) << c.name;
  }
}

struct ReleaseCase {
  const char* name;
  std::vector<InputEvent> events;
  std::vector<std::string> failing;
  Calls released;  // the calls that releasing the injector makes
};

// Releasing the injector lets go of every button and then every key it still holds down.
TEST(SystemInputInjectorTest, ReleaseLetsGoOfWhatIsStillHeld) {
  const ReleaseCase cases[] = {
      {"a session that ends mid-drag",
       {MouseDown{MouseButton::Left, 5, 5}, MouseMove{9, 9}},
       {},
       {"button Left up"}},
      {"a named key without its KeyUp", {KeyDown{"Enter", CTRL}}, {}, {"key Return up"}},
      {"buttons first, then keys from the last pressed",
       {KeyDown{"Space", NONE}, MouseDown{MouseButton::Right, 0, 0}, KeyDown{"F2", NONE},
        MouseDown{MouseButton::Left, 0, 0}},
       {},
       {"button Left up", "button Right up", "key F2 up", "key Space up"}},
      {"a modifier left down by a later failure",
       {KeyDown{"a", ALL}},
       {"key Alt down"},
       {"key Control up"}},
      {"a modifier whose release failed",
       {KeyDown{"a", CTRL}},
       {"key Control up"},
       {"key Control up"}},
      {"a button whose release failed",
       {MouseDown{MouseButton::Middle, 0, 0}, MouseUp{MouseButton::Middle, 0, 0}},
       {"button Middle up"},
       {"button Middle up"}},
      {"nothing after matching releases",
       {MouseDown{MouseButton::Left, 0, 0}, MouseUp{MouseButton::Left, 1, 1}, KeyDown{"Tab", NONE},
        KeyUp{"TAB", NONE}},
       {},
       {}},
      {"a key pressed twice is released once",
       {KeyDown{"Tab", NONE}, KeyDown{"tab", NONE}},
       {},
       {"key Tab up"}},
      {"a press that failed holds nothing",
       {MouseDown{MouseButton::Left, 0, 0}, KeyDown{"F1", NONE}},
       {"button Left down", "key F1 down"},
       {}},
      {"typed characters and modifiers around them are not held", {KeyDown{"a", ALL}}, {}, {}},
      {"modifiers held by their own KeyDown, last pressed first",
       {KeyDown{"Shift", SHIFT}, KeyDown{"Control", CTRL_SHIFT},
        MouseDown{MouseButton::Left, 0, 0}},
       {},
       {"button Left up", "key Control up", "key Shift up"}},
      {"a modifier whose KeyUp came is not released again",
       {KeyDown{"Alt", {.alt = true}}, KeyUp{"Alt", NONE}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    Injection i;
    for (const auto& call : c.failing)
      i.record->fail(call);
    for (const auto& event : c.events)
      (void)i.injector->inject_event(event);
    const auto before = i.record->calls().size();
    i.injector.reset();
    const auto calls = i.record->calls();
    EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.released)
        << c.name;
  }
}

TEST(SystemInputInjectorTest, ClipboardOperations) {
  Injection i;
  ASSERT_TRUE(i.injector->set_clipboard_text("Привет, мир"));
  auto text = i.injector->get_clipboard_text();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Привет, мир");
  ASSERT_TRUE(i.injector->inject_event(ClipboardSet{"second"}));
  EXPECT_EQ(*i.injector->get_clipboard_text(), "second");

  i.record->fail("clipboard get", "busy");
  i.record->fail("clipboard set third", "held by another program");
  auto got = i.injector->get_clipboard_text();
  ASSERT_TRUE(got.has_error());
  EXPECT_EQ(got.error().text(), "Input error: Clipboard get failed: busy");
  auto set = i.injector->set_clipboard_text("third");
  ASSERT_TRUE(set.has_error());
  EXPECT_EQ(set.error().text(), "Input error: Clipboard set failed: held by another program");
}

// Events from several worker threads at once: every call is made, and what is held is released
// once.
TEST(SystemInputInjectorTest, ConcurrentEventsFromSeveralThreads) {
  Injection i;
  constexpr int THREADS = 4;
  constexpr int EVENTS = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < EVENTS; ++n) {
        (void)i.injector->inject_event(n % 2 ? InputEvent{KeyDown{"Tab", NONE}}
                                             : InputEvent{MouseDown{MouseButton::Left, t, n}});
        (void)i.injector->inject_event(ClipboardSet{"t"});
      }
    });
  }
  for (auto& t : threads)
    t.join();
  i.injector.reset();
  std::map<std::string, int> counts;
  for (const auto& call : i.record->calls())
    ++counts[call.starts_with("move") ? "move" : call];
  const int half = THREADS * EVENTS / 2;
  EXPECT_EQ(counts, (std::map<std::string, int>{{"move", half},
                                                {"button Left down", half},
                                                {"key Tab down", half},
                                                {"clipboard set t", 2 * half},
                                                {"button Left up", 1},
                                                {"key Tab up", 1}}));
}

}  // namespace
}  // namespace remote_desktop_core::input
