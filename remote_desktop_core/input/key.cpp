#include "remote_desktop_core/input/key.hpp"

#include <string>

namespace remote_desktop_core::input {
namespace {

struct NamedKey {
  std::string_view name;
  Key key;
};

constexpr NamedKey KEY_NAMES[] = {
    {"f1", Key::F1},          {"f2", Key::F2},
    {"f3", Key::F3},          {"f4", Key::F4},
    {"f5", Key::F5},          {"f6", Key::F6},
    {"f7", Key::F7},          {"f8", Key::F8},
    {"f9", Key::F9},          {"f10", Key::F10},
    {"f11", Key::F11},        {"f12", Key::F12},
    {"esc", Key::Escape},     {"escape", Key::Escape},
    {"tab", Key::Tab},        {"enter", Key::Return},
    {"return", Key::Return},  {"space", Key::Space},
    {"delete", Key::Delete},  {"backspace", Key::Backspace},
    {"arrowup", Key::Up},     {"arrowdown", Key::Down},
    {"arrowleft", Key::Left}, {"arrowright", Key::Right},
};

constexpr NamedKey MODIFIER_NAMES[] = {
    {"control", Key::Control}, {"alt", Key::Alt}, {"shift", Key::Shift},
    {"meta", Key::Meta},       {"os", Key::Meta}, {"super", Key::Meta},
};

// Full Unicode lower-casing followed by an exact comparison with ASCII names. Of all characters
// outside ASCII only two have a lower case that holds ASCII: U+0130 (İ) becomes "i" followed by
// U+0307, which still holds a character outside ASCII and so matches no name, and U+212A (the
// Kelvin sign) becomes "k". Lower-casing ASCII letters and the Kelvin sign, and refusing every
// other character outside ASCII, therefore matches exactly the names that full lower-casing
// matches.
std::optional<std::string> lower_for_lookup(std::string_view name) {
  constexpr std::string_view KELVIN = "\xE2\x84\xAA";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
    } else if (name.substr(i, KELVIN.size()) == KELVIN) {
      out += 'k';
      i += KELVIN.size();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

template <std::size_t N>
std::optional<Key> look_up(const NamedKey (&names)[N], std::string_view name) {
  const auto lowered = lower_for_lookup(name);
  if (!lowered)
    return std::nullopt;
  for (const auto& entry : names) {
    if (entry.name == *lowered)
      return entry.key;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Key> map_key_name(std::string_view name) {
  return look_up(KEY_NAMES, name);
}

std::optional<Key> map_modifier_name(std::string_view name) {
  return look_up(MODIFIER_NAMES, name);
}

std::string_view key_name(Key key) {
  switch (key) {
    case Key::Control:
      return "Control";
    case Key::Alt:
      return "Alt";
    case Key::Shift:
      return "Shift";
    case Key::Meta:
      return "Meta";
    case Key::F1:
      return "F1";
    case Key::F2:
      return "F2";
    case Key::F3:
      return "F3";
    case Key::F4:
      return "F4";
    case Key::F5:
      return "F5";
    case Key::F6:
      return "F6";
    case Key::F7:
      return "F7";
    case Key::F8:
      return "F8";
    case Key::F9:
      return "F9";
    case Key::F10:
      return "F10";
    case Key::F11:
      return "F11";
    case Key::F12:
      return "F12";
    case Key::Escape:
      return "Escape";
    case Key::Tab:
      return "Tab";
    case Key::Return:
      return "Return";
    case Key::Space:
      return "Space";
    case Key::Delete:
      return "Delete";
    case Key::Backspace:
      return "Backspace";
    case Key::Up:
      return "Up";
    case Key::Down:
      return "Down";
    case Key::Left:
      return "Left";
    case Key::Right:
      return "Right";
  }
  return "";
}

}  // namespace remote_desktop_core::input
