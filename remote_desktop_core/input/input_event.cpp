#include "remote_desktop_core/input/input_event.hpp"

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/json/read.hpp"
#include "remote_desktop_core/json/record.hpp"
#include "remote_desktop_core/json/writer.hpp"

namespace remote_desktop_core::input {
namespace {

using json::Origin;
using json::ParseError;
using json::ParseResult;
using json::Value;

// In variant order, matching the InputEvent alternatives.
constexpr std::string_view VARIANT_NAMES[] = {"MouseMove", "MouseDown", "MouseUp",     "MouseWheel",
                                              "KeyDown",   "KeyUp",     "ClipboardSet"};
constexpr std::string_view BUTTON_NAMES[] = {"Left", "Middle", "Right"};

constexpr std::string_view POINT_FIELDS[] = {"x", "y"};
constexpr std::string_view BUTTON_FIELDS[] = {"button", "x", "y"};
constexpr std::string_view WHEEL_FIELDS[] = {"delta"};
constexpr std::string_view KEY_FIELDS[] = {"key", "modifiers"};
constexpr std::string_view CLIPBOARD_FIELDS[] = {"text"};
constexpr std::string_view MODIFIER_FIELDS[] = {"ctrl", "alt", "shift", "meta"};

constexpr std::span<const std::string_view> FIELDS_OF[] = {
    POINT_FIELDS, BUTTON_FIELDS, BUTTON_FIELDS,   WHEEL_FIELDS,
    KEY_FIELDS,   KEY_FIELDS,    CLIPBOARD_FIELDS};

// Text bodies may be arrays of the fields; the errors name the variant.
constexpr json::RecordForm text_form(std::string_view expecting,
                                     std::span<const std::string_view> fields) {
  return {expecting, fields, fields.size(), true};
}
constexpr json::RecordForm TEXT_FORMS[] = {
    text_form("struct variant InputEvent::MouseMove", POINT_FIELDS),
    text_form("struct variant InputEvent::MouseDown", BUTTON_FIELDS),
    text_form("struct variant InputEvent::MouseUp", BUTTON_FIELDS),
    text_form("struct variant InputEvent::MouseWheel", WHEEL_FIELDS),
    text_form("struct variant InputEvent::KeyDown", KEY_FIELDS),
    text_form("struct variant InputEvent::KeyUp", KEY_FIELDS),
    text_form("struct variant InputEvent::ClipboardSet", CLIPBOARD_FIELDS),
};
constexpr json::RecordForm MODIFIERS_FORM{"struct Modifiers", MODIFIER_FIELDS, 4, true};

std::optional<std::size_t> variant_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(VARIANT_NAMES); ++i) {
    if (VARIANT_NAMES[i] == name)
      return i;
  }
  return std::nullopt;
}

// Both forms read the variant body the same way; only arrays and an overlong array's error
// differ, by `origin`.
class BodyReader {
 public:
  explicit BodyReader(Origin origin) : origin_(origin) {}

  ParseResult<InputEvent> read(std::size_t variant, const Value& body) const {
    const json::RecordForm value_form{"struct variant", FIELDS_OF[variant], 0, false};
    const auto record = json::Record::read(
        body, origin_ == Origin::text ? TEXT_FORMS[variant] : value_form, origin_);
    if (!record)
      return record.error();
    const json::Record& r = *record;
    switch (variant) {
      case 0:
        return point(r);
      case 1:
      case 2: {
        const auto button = field(r, "button", &BodyReader::button);
        if (!button)
          return button.error();
        const auto at = point(r);
        if (!at)
          return at.error();
        if (variant == 1)
          return MouseDown{*button, at->x, at->y};
        return MouseUp{*button, at->x, at->y};
      }
      case 3: {
        const auto delta = integer(r, "delta");
        if (!delta)
          return delta.error();
        return MouseWheel{*delta};
      }
      case 4:
      case 5: {
        auto key = field(r, "key", &BodyReader::string);
        if (!key)
          return key.error();
        const auto modifiers = field(r, "modifiers", &BodyReader::modifiers);
        if (!modifiers)
          return modifiers.error();
        if (variant == 4)
          return KeyDown{std::move(*key), *modifiers};
        return KeyUp{std::move(*key), *modifiers};
      }
      default: {
        auto text = field(r, "text", &BodyReader::string);
        if (!text)
          return text.error();
        return ClipboardSet{std::move(*text)};
      }
    }
  }

 private:
  template <class T>
  ParseResult<T> field(const json::Record& r, std::string_view name,
                       ParseResult<T> (BodyReader::*reader)(const Value&) const) const {
    const auto value = r.require(name);
    if (!value)
      return value.error();
    return (this->*reader)(**value);
  }

  ParseResult<MouseMove> point(const json::Record& r) const {
    const auto x = integer(r, "x");
    if (!x)
      return x.error();
    const auto y = integer(r, "y");
    if (!y)
      return y.error();
    return MouseMove{*x, *y};
  }

  ParseResult<std::int32_t> integer(const json::Record& r, std::string_view name) const {
    return field(r, name, &BodyReader::i32);
  }

  ParseResult<std::int32_t> i32(const Value& value) const {
    return json::read_integer<std::int32_t>(value);
  }

  ParseResult<std::string> string(const Value& value) const { return json::read_string(value); }

  // A unit variant: its name as a string, or a map with the name as its one key and null.
  ParseResult<MouseButton> button(const Value& value) const {
    if (const std::string* name = value.if_string())
      return button_named(*name, value.position());
    if (const json::Object* object = value.if_object()) {
      if (object->size() != 1) {
        return json::invalid_value("map", "map with a single key", value.position());
      }
      const json::Member& member = object->members().front();
      const auto button = button_named(member.key, member.key_position);
      if (!button)
        return button;
      if (!member.value.is_null())
        return json::invalid_type(member.value, "null");
      return button;
    }
    return json::invalid_type(value, "a button name or a map with a single key");
  }

  static ParseResult<MouseButton> button_named(std::string_view name, json::Position where) {
    for (std::size_t i = 0; i < std::size(BUTTON_NAMES); ++i) {
      if (BUTTON_NAMES[i] == name)
        return static_cast<MouseButton>(i);
    }
    return json::unknown_variant(name, BUTTON_NAMES, where);
  }

  ParseResult<Modifiers> modifiers(const Value& value) const {
    const auto record = json::Record::read(value, MODIFIERS_FORM, origin_);
    if (!record)
      return record.error();
    std::array<bool, 4> flags{};
    for (std::size_t i = 0; i < flags.size(); ++i) {
      const auto flag = record->require(MODIFIER_FIELDS[i]);
      if (!flag)
        return flag.error();
      const auto read = json::read_bool(**flag);
      if (!read)
        return read.error();
      flags[i] = *read;
    }
    return Modifiers{.ctrl = flags[0], .alt = flags[1], .shift = flags[2], .meta = flags[3]};
  }

  Origin origin_;
};

// A bare variant name: every variant carries fields, so a known name is still an error.
ParseError bare_name_error(std::string_view name, json::Position where) {
  if (variant_index(name))
    return json::invalid_type("unit variant", "struct variant", where);
  return json::unknown_variant(name, VARIANT_NAMES, where);
}

void write_modifiers(json::Writer& writer, const Modifiers& m) {
  writer.begin_object();
  writer.key("ctrl").boolean(m.ctrl).key("alt").boolean(m.alt);
  writer.key("shift").boolean(m.shift).key("meta").boolean(m.meta);
  writer.end_object();
}

std::string_view button_name(MouseButton button) {
  return BUTTON_NAMES[static_cast<std::size_t>(button)];
}

}  // namespace

std::string serialize_input_event(const InputEvent& event) {
  json::Writer writer(json::Style::compact, 128);
  writer.begin_object().key(VARIANT_NAMES[event.index()]).begin_object();
  std::visit(
      [&writer](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, MouseMove>) {
          writer.key("x").number(e.x).key("y").number(e.y);
        } else if constexpr (std::is_same_v<E, MouseDown> || std::is_same_v<E, MouseUp>) {
          writer.key("button").string(button_name(e.button));
          writer.key("x").number(e.x).key("y").number(e.y);
        } else if constexpr (std::is_same_v<E, MouseWheel>) {
          writer.key("delta").number(e.delta);
        } else if constexpr (std::is_same_v<E, KeyDown> || std::is_same_v<E, KeyUp>) {
          writer.key("key").string(e.key).key("modifiers");
          write_modifiers(writer, e.modifiers);
        } else {
          writer.key("text").string(e.text);
        }
      },
      event);
  writer.end_object().end_object();
  auto text = std::move(writer).finish();
  if (!text)
    return {};
  return std::move(*text);
}

json::ParseResult<InputEvent> deserialize_input_event(std::string_view text) {
  const auto parsed = json::parse(text);
  if (!parsed)
    return parsed.error();
  const Value& root = *parsed;
  if (const std::string* name = root.if_string())
    return bare_name_error(*name, root.position());
  const json::Object* object = root.if_object();
  // What a streaming reader meets: it expects a variant name after `{` and the closing
  // brace right after the body.
  if (object == nullptr)
    return ParseError("expected value", root.position());
  if (object->empty())
    return ParseError("expected value", root.end_position());
  const json::Member& first = object->members().front();
  const auto variant = variant_index(first.key);
  if (!variant)
    return json::unknown_variant(first.key, VARIANT_NAMES, first.key_position);
  auto event = BodyReader(Origin::text).read(*variant, first.value);
  if (!event)
    return event;
  if (object->size() > 1)
    return ParseError("expected `}`", object->members()[1].key_position);
  return event;
}

json::ParseResult<InputEvent> deserialize_input_event(const json::Value& value) {
  auto event = [&value]() -> ParseResult<InputEvent> {
    if (const std::string* name = value.if_string())
      return bare_name_error(*name, {});
    const json::Object* object = value.if_object();
    if (object == nullptr)
      return json::invalid_type(value, "string or map");
    if (object->size() != 1)
      return json::invalid_value("map", "map with a single key", {});
    const json::Member& member = object->members().front();
    const auto variant = variant_index(member.key);
    if (!variant)
      return json::unknown_variant(member.key, VARIANT_NAMES, {});
    return BodyReader(Origin::value).read(*variant, member.value);
  }();
  // The value may come from text with positions; this form reports none.
  if (!event)
    return ParseError(event.error().description, {});
  return event;
}

}  // namespace remote_desktop_core::input
