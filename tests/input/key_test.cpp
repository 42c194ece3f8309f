#include "remote_desktop_core/input/key.hpp"

#include <gtest/gtest.h>

namespace remote_desktop_core::input {
namespace {

TEST(MapKeyNameTest, NamesLowerCasedThenMatchedExactly) {
  struct Case {
    const char* name;
    std::optional<Key> key;
  };
  const Case cases[] = {
      {"F1", Key::F1},
      {"f12", Key::F12},
      {"F10", Key::F10},
      {"Escape", Key::Escape},
      {"ESC", Key::Escape},
      {"esc", Key::Escape},
      {"Tab", Key::Tab},
      {"Enter", Key::Return},
      {"RETURN", Key::Return},
      {"Space", Key::Space},
      {"Delete", Key::Delete},
      {"Backspace", Key::Backspace},
      {"ArrowUp", Key::Up},
      {"ARROWDOWN", Key::Down},
      {"arrowLeft", Key::Left},
      {"ArrowRight", Key::Right},
      // The Kelvin sign lower-cases to "k".
      {"BAC\u212ASPACE", Key::Backspace},
      // U+0130 lower-cases to "i" and a combining dot, which is no name.
      {"ArrowR\u0130ght", std::nullopt},
      // Full-width letters stay full-width.
      {"\uFF34\uFF21\uFF22", std::nullopt},
      {" ", std::nullopt},
      {"", std::nullopt},
      {"F13", std::nullopt},
      {"F0", std::nullopt},
      {"Home", std::nullopt},
      {"End", std::nullopt},
      {"PageUp", std::nullopt},
      {"Insert", std::nullopt},
      {"CapsLock", std::nullopt},
      {"Control", std::nullopt},
      {"Shift", std::nullopt},
      {"Alt", std::nullopt},
      {"Meta", std::nullopt},
      {"Up", std::nullopt},
      {"Tab ", std::nullopt},
      {"\xFF\xFE", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(map_key_name(c.name), c.key) << c.name;
}

TEST(MapModifierNameTest, TheModifierKeysOwnNamesInAnyCase) {
  struct Case {
    const char* name;
    std::optional<Key> key;
  };
  const Case cases[] = {
      {"Control", Key::Control},  {"ALT", Key::Alt},          {"shift", Key::Shift},
      {"Meta", Key::Meta},        {"OS", Key::Meta},          {"Super", Key::Meta},
      {"Ctrl", std::nullopt},     {"AltGraph", std::nullopt}, {"Hyper", std::nullopt},
      {"CapsLock", std::nullopt}, {"Shift ", std::nullopt},   {"S", std::nullopt},
      {"", std::nullopt},         {"Enter", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(map_modifier_name(c.name), c.key) << c.name;
}

}  // namespace
}  // namespace remote_desktop_core::input
