#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace remote_desktop_core::input {

// The keys that the injector presses by name: the four modifier keys and the named keys that a
// key event's name can select. Each platform maps them to its own key codes.
enum class Key : std::uint8_t {
  Control,
  Alt,
  Shift,
  Meta,  // the Windows key
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Escape,
  Tab,
  Return,
  Space,
  Delete,
  Backspace,
  Up,
  Down,
  Left,
  Right,
};

// The named key that a browser key name selects: the name lower-cased, then compared exactly
// with "f1".."f12", "esc", "escape", "tab", "enter", "return", "space", "delete", "backspace",
// "arrowup", "arrowdown", "arrowleft", "arrowright". Nothing for every other name, the modifier
// names and " " included.
std::optional<Key> map_key_name(std::string_view name);

// The modifier key that a browser key name names: the name lower-cased, then compared exactly
// with "control", "alt", "shift" and "meta", and with "os" and "super", the names some browsers
// give the Windows key. Nothing for every other name.
std::optional<Key> map_modifier_name(std::string_view name);

// "Control", "F5", "Return"...: for messages and tests.
std::string_view key_name(Key key);

}  // namespace remote_desktop_core::input
