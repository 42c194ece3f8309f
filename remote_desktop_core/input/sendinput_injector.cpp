#include "remote_desktop_core/input/sendinput_injector.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "remote_desktop_core/input/screen_coordinates.hpp"
#include "remote_desktop_core/input/system_input_injector.hpp"
#include "remote_desktop_core/input/win32_clipboard.hpp"
#include "remote_desktop_core/platform/win32_error_text.hpp"

namespace remote_desktop_core::input {
namespace {

using error::CoreError;

WORD virtual_key(Key key) {
  switch (key) {
    case Key::Control:
      return VK_CONTROL;
    case Key::Alt:
      return VK_MENU;
    case Key::Shift:
      return VK_SHIFT;
    case Key::Meta:
      return VK_LWIN;
    case Key::F1:
      return VK_F1;
    case Key::F2:
      return VK_F2;
    case Key::F3:
      return VK_F3;
    case Key::F4:
      return VK_F4;
    case Key::F5:
      return VK_F5;
    case Key::F6:
      return VK_F6;
    case Key::F7:
      return VK_F7;
    case Key::F8:
      return VK_F8;
    case Key::F9:
      return VK_F9;
    case Key::F10:
      return VK_F10;
    case Key::F11:
      return VK_F11;
    case Key::F12:
      return VK_F12;
    case Key::Escape:
      return VK_ESCAPE;
    case Key::Tab:
      return VK_TAB;
    case Key::Return:
      return VK_RETURN;
    case Key::Space:
      return VK_SPACE;
    case Key::Delete:
      return VK_DELETE;
    case Key::Backspace:
      return VK_BACK;
    case Key::Up:
      return VK_UP;
    case Key::Down:
      return VK_DOWN;
    case Key::Left:
      return VK_LEFT;
    case Key::Right:
      return VK_RIGHT;
  }
  return 0;
}

// Keys of the extended block, which the system would otherwise read as numeric-pad keys.
bool extended(Key key) {
  switch (key) {
    case Key::Meta:
    case Key::Delete:
    case Key::Up:
    case Key::Down:
    case Key::Left:
    case Key::Right:
      return true;
    default:
      return false;
  }
}

error::Result<void> send(INPUT* inputs, UINT count) {
  if (SendInput(count, inputs, sizeof(INPUT)) == count)
    return {};
  return CoreError::input(platform::last_error_text(GetLastError()));
}

INPUT mouse_input(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = dx;
  input.mi.dy = dy;
  input.mi.mouseData = data;
  input.mi.dwFlags = flags;
  return input;
}

class SendInputInput final : public InputPlatform {
 public:
  error::Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    const auto nx = normalised_coordinate(x, GetSystemMetrics(SM_CXSCREEN));
    const auto ny = normalised_coordinate(y, GetSystemMetrics(SM_CYSCREEN));
    if (!nx || !ny)
      return CoreError::input("the primary screen reports no size");
    INPUT input = mouse_input(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, *nx, *ny);
    return send(&input, 1);
  }

  error::Result<void> button(MouseButton button, Press press) override {
    const bool down = press == Press::down;
    DWORD flags = 0;
    switch (button) {
      case MouseButton::Left:
        flags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
        break;
      case MouseButton::Middle:
        flags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
        break;
      case MouseButton::Right:
        flags = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
        break;
    }
    INPUT input = mouse_input(flags);
    return send(&input, 1);
  }

  error::Result<void> wheel(std::int32_t amount) override {
    // The data field is a DWORD that the system reads as signed.
    INPUT input = mouse_input(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(amount));
    return send(&input, 1);
  }

  error::Result<void> key(Key key, Press press) override {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key(key);
    input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(input.ki.wVk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags =
        (extended(key) ? KEYEVENTF_EXTENDEDKEY : 0) | (press == Press::down ? 0 : KEYEVENTF_KEYUP);
    return send(&input, 1);
  }

  error::Result<void> type_text(std::string_view text) override {
    for (const wchar_t unit : platform::to_utf16(text)) {
      INPUT inputs[2] = {};
      for (int i = 0; i < 2; ++i) {
        inputs[i].type = INPUT_KEYBOARD;
        inputs[i].ki.wScan = static_cast<WORD>(unit);
        inputs[i].ki.dwFlags = KEYEVENTF_UNICODE | (i == 1 ? KEYEVENTF_KEYUP : 0);
      }
      if (auto r = send(inputs, 2); !r)
        return r;
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<InputPlatform> make_sendinput_input() {
  return std::make_unique<SendInputInput>();
}

// SendInput needs nothing created, so only the clipboard's set-up could fail; it has none.
error::Result<std::unique_ptr<SystemInputInjector>> create_input_injector() {
  return std::make_unique<SystemInputInjector>(make_sendinput_input(), make_win32_clipboard());
}

}  // namespace remote_desktop_core::input
