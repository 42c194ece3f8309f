// The SendInput injector and the Win32 clipboard on a Windows desktop (under Wine in CI, which
// draws its desktop on the test display).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "remote_desktop_core/input/screen_coordinates.hpp"
#include "remote_desktop_core/input/system_input_injector.hpp"
#include "remote_desktop_core/input/win32_clipboard.hpp"
#include "remote_desktop_core/platform/win32_error_text.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/injector_fixture.hpp"

namespace remote_desktop_core::input {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using Lines = std::vector<std::string>;

constexpr Modifiers NONE{};
constexpr Modifiers CTRL{.ctrl = true};
constexpr Modifiers SHIFT{.shift = true};

// A full-screen window in the foreground with the keyboard focus that records, one line each,
// the input messages it receives: "button down Left at 100,50 shift", "wheel -120 ctrl",
// "char 0x61", "key down 0x0D ctrl" (virtual key, then the modifiers held), "key up 0x11 ctrl".
class TestWindow {
 public:
  TestWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &TestWindow::procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"remote_desktop_test_window";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"test", WS_POPUP | WS_VISIBLE, 0, 0,
                              GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr,
                              nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetForegroundWindow(window_);
    SetFocus(window_);
    const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
    while (GetForegroundWindow() != window_ && std::chrono::steady_clock::now() < deadline)
      pump();
    pump();
    lines_.clear();
  }
  ~TestWindow() { DestroyWindow(window_); }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  bool focused() const { return GetForegroundWindow() == window_ && GetFocus() == window_; }

  // The lines so far, pumping messages for up to `timeout` until there are `count`.
  Lines wait_for(std::size_t count, std::chrono::milliseconds timeout = EVENT_DEADLINE) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines_.size() < count && std::chrono::steady_clock::now() < deadline)
      pump();
    return lines_;
  }

 private:
  void pump() {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  static std::string modifiers() {
    std::string out;
    if (GetKeyState(VK_CONTROL) & 0x8000)
      out += " ctrl";
    if (GetKeyState(VK_MENU) & 0x8000)
      out += " alt";
    if (GetKeyState(VK_SHIFT) & 0x8000)
      out += " shift";
    return out;
  }

  // The modifiers that a mouse message itself says were held.
  static std::string mouse_keys(WPARAM keys) {
    std::string out;
    if (keys & MK_CONTROL)
      out += " ctrl";
    if (keys & MK_SHIFT)
      out += " shift";
    return out;
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    const int x = static_cast<short>(LOWORD(l));
    const int y = static_cast<short>(HIWORD(l));
    std::string line;
    switch (message) {
      case WM_LBUTTONDOWN:
        line = fmt::format("button down Left at {},{}{}", x, y, mouse_keys(w));
        break;
      case WM_LBUTTONUP:
        line = fmt::format("button up Left at {},{}{}", x, y, mouse_keys(w));
        break;
      case WM_RBUTTONDOWN:
        line = fmt::format("button down Right at {},{}{}", x, y, mouse_keys(w));
        break;
      case WM_RBUTTONUP:
        line = fmt::format("button up Right at {},{}{}", x, y, mouse_keys(w));
        break;
      case WM_MOUSEWHEEL:
        line = fmt::format("wheel {}{}", static_cast<short>(HIWORD(w)), mouse_keys(LOWORD(w)));
        break;
      case WM_CHAR:
        line = fmt::format("char 0x{:02x}", static_cast<unsigned>(w));
        break;
      case WM_KEYDOWN:
      case WM_SYSKEYDOWN:
        line = fmt::format("key down 0x{:02X}{}", static_cast<unsigned>(w), modifiers());
        break;
      case WM_KEYUP:
      case WM_SYSKEYUP:
        line = fmt::format("key up 0x{:02X}{}", static_cast<unsigned>(w), modifiers());
        break;
      default:
        return DefWindowProcW(window, message, w, l);
    }
    if (self)
      self->lines_.push_back(line);
    return 0;
  }

  HWND window_ = nullptr;
  Lines lines_;
};

bool down(int key) {
  return (GetAsyncKeyState(key) & 0x8000) != 0;
}

using SendInputInjectorTest = test::InjectorTest;

// Wine maps an absolute coordinate to pixel coordinate × extent ÷ 65536, truncated.
int mapped_pixel(std::int32_t pixel, int extent) {
  return static_cast<int>(std::int64_t{*normalised_coordinate(pixel, extent)} * extent / 65536);
}

TEST_F(SendInputInjectorTest, PointerLandsOnThePixelClampedToThePrimaryScreen) {
  const int w = GetSystemMetrics(SM_CXSCREEN);
  const int h = GetSystemMetrics(SM_CYSCREEN);
  struct Case {
    std::int32_t x;
    std::int32_t y;
    int expected_x;
    int expected_y;
  };
  const Case cases[] = {
      {0, 0, 0, 0},           {960, 540, 960, 540},
      {300, 200, 300, 200},   {w - 1, h - 1, w - 1, h - 1},
      {-50, 99999, 0, h - 1}, {INT32_MAX, INT32_MIN, w - 1, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(injector->inject_event(MouseMove{c.x, c.y}));
    POINT p{};
    GetCursorPos(&p);
    EXPECT_EQ(p.x, mapped_pixel(c.x, w)) << c.x;
    EXPECT_EQ(p.y, mapped_pixel(c.y, h)) << c.y;
    EXPECT_LE(std::abs(p.x - c.expected_x), 1) << c.x;
    EXPECT_LE(std::abs(p.y - c.expected_y), 1) << c.y;
  }
}

TEST_F(SendInputInjectorTest, ClickKeysWithModifiersTypedTextAndWheelArriveInOrder) {
  TestWindow window;
  ASSERT_TRUE(window.focused());
  inject({
      MouseDown{MouseButton::Left, 100, 50},
      MouseUp{MouseButton::Left, 120, 50},
      KeyDown{"Enter", CTRL},
      KeyUp{"Enter", NONE},
      KeyDown{"A", SHIFT},
      KeyDown{"a", NONE},
      KeyDown{"ж", NONE},
      MouseWheel{3},
      MouseWheel{-1},
  });
  const Lines expected = {
      "button down Left at 100,50",
      "button up Left at 120,50",
      "key down 0x11 ctrl",
      "key down 0x0D ctrl",
      "char 0x0a",
      "key up 0x11",
      "key up 0x0D",
      "key down 0x10 shift",
      "key down 0xE7 shift",
      "char 0x41",
      "key up 0xE7 shift",
      "key up 0x10",
      "key down 0xE7",
      "char 0x61",
      "key up 0xE7",
      "wheel 360",
      "wheel -120",
  };
  EXPECT_EQ(window.wait_for(expected.size()), expected);
}

// A modifier held by its own KeyDown is in every mouse message until its KeyUp.
TEST_F(SendInputInjectorTest, HeldModifiersReachClicksAndTheWheel) {
  TestWindow window;
  ASSERT_TRUE(window.focused());
  inject({
      KeyDown{"Shift", SHIFT},
      MouseDown{MouseButton::Left, 100, 50},
      MouseUp{MouseButton::Left, 100, 50},
      KeyDown{"A", SHIFT},
      KeyUp{"Shift", NONE},
      KeyDown{"Control", CTRL},
      MouseDown{MouseButton::Right, 110, 60},
      MouseUp{MouseButton::Right, 130, 70},
      MouseWheel{1},
      KeyUp{"Control", NONE},
      MouseDown{MouseButton::Left, 140, 80},
      MouseUp{MouseButton::Left, 140, 80},
  });
  const Lines expected = {
      "key down 0x10 shift",
      "button down Left at 100,50 shift",
      "button up Left at 100,50 shift",
      "key down 0xE7 shift",
      "char 0x41",
      "key up 0xE7 shift",
      "key up 0x10",
      "key down 0x11 ctrl",
      "button down Right at 110,60 ctrl",
      "button up Right at 130,70 ctrl",
      "wheel 120 ctrl",
      "key up 0x11",
      "button down Left at 140,80",
      "button up Left at 140,80",
  };
  EXPECT_EQ(window.wait_for(expected.size()), expected);
  EXPECT_FALSE(down(VK_SHIFT) || down(VK_CONTROL));
}

TEST_F(SendInputInjectorTest, ReleasingTheInjectorLetsGoOfHeldButtonsAndKeys) {
  TestWindow window;
  inject({
      MouseDown{MouseButton::Left, 100, 100},
      MouseMove{150, 120},  // mid-drag
      KeyDown{"Enter", CTRL},
      KeyDown{"F5", NONE},
  });
  const Lines held = {"button down Left at 100,100",
                      "key down 0x11 ctrl",
                      "key down 0x0D ctrl",
                      "char 0x0a",
                      "key up 0x11",
                      "key down 0x74"};
  EXPECT_EQ(window.wait_for(held.size()), held);
  EXPECT_TRUE(down(VK_LBUTTON));
  injector.reset();
  EXPECT_FALSE(down(VK_LBUTTON));
  Lines released = held;
  for (const char* line : {"button up Left at 150,120", "key up 0x74", "key up 0x0D"}) {
    released.push_back(line);
  }
  EXPECT_EQ(window.wait_for(released.size()), released);
}

std::wstring raw_clipboard_text() {
  std::wstring text;
  if (!OpenClipboard(nullptr))
    return L"(not opened)";
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    text = static_cast<const wchar_t*>(GlobalLock(data));
    GlobalUnlock(data);
  }
  CloseClipboard();
  return text;
}

TEST(Win32ClipboardTest, TextTravelsAsUnicodeText) {
  auto created = create_input_injector();
  ASSERT_TRUE(created) << created.error();
  const auto& injector = **created;
  for (const std::string text : {"Привет, мир", "emoji \xF0\x9F\x98\x80 and \"quotes\"\n", ""}) {
    ASSERT_TRUE(injector.inject_event(ClipboardSet{text}));
    EXPECT_EQ(raw_clipboard_text(), platform::to_utf16(text));
    auto read = injector.get_clipboard_text();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, text);
  }
}

// Another window, on a thread of its own, that holds the clipboard open until let go.
class ClipboardHolder {
 public:
  ClipboardHolder() {
    thread_ = std::thread([this] {
      HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr,
                                   nullptr);
      const bool opened = OpenClipboard(owner) != 0;
      state_ = opened ? kHolding : kRefused;
      while (opened && state_ != kLetGo)
        std::this_thread::sleep_for(5ms);
      if (opened)
        CloseClipboard();
      DestroyWindow(owner);
    });
    while (state_ == kStarting)
      std::this_thread::sleep_for(1ms);
  }
  ~ClipboardHolder() {
    let_go();
    thread_.join();
  }
  bool holding() const { return state_ == kHolding; }
  void let_go() { state_ = kLetGo; }

 private:
  enum State { kStarting, kHolding, kRefused, kLetGo };
  std::atomic<State> state_{kStarting};
  std::thread thread_;
};

// A clipboard that another window holds open is tried again until the call's time runs out.
TEST(Win32ClipboardTest, HeldClipboardIsTriedAgainThenFails) {
  auto clipboard = make_win32_clipboard(300ms);
  {
    ClipboardHolder holder;
    ASSERT_TRUE(holder.holding());
    const auto start = std::chrono::steady_clock::now();
    auto refused = clipboard->set_text("refused");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ASSERT_TRUE(refused.has_error());
    EXPECT_EQ(refused.error().kind(), error::ErrorKind::Input);
  }
  {
    ClipboardHolder holder;
    ASSERT_TRUE(holder.holding());
    std::thread later([&] {
      std::this_thread::sleep_for(100ms);
      holder.let_go();
    });
    EXPECT_TRUE(clipboard->set_text("after the wait"));
    later.join();
  }
  EXPECT_EQ(*clipboard->get_text(), "after the wait");
}

}  // namespace
}  // namespace remote_desktop_core::input
