#include "remote_desktop_app/commands/arguments.hpp"

#include <fmt/format.h>

#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/json/read.hpp"

namespace remote_desktop_app::commands {

namespace json = remote_desktop_core::json;

Arguments::Arguments(std::string_view command, std::string_view payload_json) : command_(command) {
  json::ParseResult<json::Value> parsed = json::parse(payload_json);
  if (parsed && parsed->if_object() != nullptr)
    payload_ = std::move(*parsed);
}

CommandError Arguments::invalid(std::string_view key, std::string_view detail) const {
  return rejection(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail));
}

CommandResult<const json::Value*> Arguments::find(std::string_view key) const {
  const json::Object* object = payload_.if_object();
  const json::Value* value = object != nullptr ? object->find_last(key) : nullptr;
  if (value == nullptr)
    return invalid(key, fmt::format("command {} missing required key {}", command_, key));
  return value;
}

CommandResult<std::string> Arguments::string(std::string_view key) const {
  CommandResult<const json::Value*> value = find(key);
  if (!value)
    return value.error();
  json::ParseResult<std::string> text = json::read_string(**value);
  if (!text)
    return invalid(key, text.error().description);
  return std::move(*text);
}

template <class T>
CommandResult<T> Arguments::integer(std::string_view key) const {
  CommandResult<const json::Value*> value = find(key);
  if (!value)
    return value.error();
  json::ParseResult<T> number = json::read_integer<T>(**value);
  if (!number)
    return invalid(key, number.error().description);
  return *number;
}

CommandResult<std::uint32_t> Arguments::u32(std::string_view key) const {
  return integer<std::uint32_t>(key);
}

CommandResult<std::uint64_t> Arguments::u64(std::string_view key) const {
  return integer<std::uint64_t>(key);
}

CommandResult<remote_desktop_core::input::InputEvent> Arguments::input_event(
    std::string_view key) const {
  CommandResult<const json::Value*> value = find(key);
  if (!value)
    return value.error();
  auto event = remote_desktop_core::input::deserialize_input_event(**value);
  if (!event)
    return invalid(key, event.error().description);
  return std::move(*event);
}

}  // namespace remote_desktop_app::commands
