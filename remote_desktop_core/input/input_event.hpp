#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "remote_desktop_core/json/parse_error.hpp"
#include "remote_desktop_core/json/value.hpp"

namespace remote_desktop_core::input {

enum class MouseButton : std::uint8_t { Left = 0, Middle = 1, Right = 2 };

// The modifier keys held at a key event.
struct Modifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;  // the Windows/Meta key

  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// Pixel positions in the shared picture, origin at the top left.
struct MouseMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseDown {
  MouseButton button = MouseButton::Left;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const MouseDown&, const MouseDown&) = default;
};
struct MouseUp {
  MouseButton button = MouseButton::Left;
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const MouseUp&, const MouseUp&) = default;
};
// Notches of the vertical wheel; positive is away from the user.
struct MouseWheel {
  std::int32_t delta = 0;
  friend bool operator==(const MouseWheel&, const MouseWheel&) = default;
};
// `key` is the browser's key name ("a", "Enter", "ArrowLeft", ...), UTF-8, possibly empty.
struct KeyDown {
  std::string key;
  Modifiers modifiers;
  friend bool operator==(const KeyDown&, const KeyDown&) = default;
};
struct KeyUp {
  std::string key;
  Modifiers modifiers;
  friend bool operator==(const KeyUp&, const KeyUp&) = default;
};
struct ClipboardSet {
  std::string text;
  friend bool operator==(const ClipboardSet&, const ClipboardSet&) = default;
};

// One viewer action, in variant order. Externally tagged in JSON: {"MouseMove":{"x":1,"y":2}}.
using InputEvent =
    std::variant<MouseMove, MouseDown, MouseUp, MouseWheel, KeyDown, KeyUp, ClipboardSet>;

// The compact JSON text: fields in declared order, no white space, strings escaped as
// serde_json does. Empty only if the writer fails (a text that is not valid UTF-8).
std::string serialize_input_event(const InputEvent& event);

// Reads the bytes of a data-channel message, which come from an unauthenticated peer: any input
// is safe (bounded nesting, no overflow). A field body may also be an array of the fields in
// order. Errors are syntax or type faults with the line and column where they were found.
json::ParseResult<InputEvent> deserialize_input_event(std::string_view text);

// Reads a value that the command layer parsed. The body must be an object. Errors carry no
// position.
json::ParseResult<InputEvent> deserialize_input_event(const json::Value& value);

// Text held in a string is the bytes form. A string literal would otherwise become a JSON
// string value: say which form is meant.
inline json::ParseResult<InputEvent> deserialize_input_event(const std::string& text) {
  return deserialize_input_event(std::string_view(text));
}
json::ParseResult<InputEvent> deserialize_input_event(const char*) = delete;

}  // namespace remote_desktop_core::input
