#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "remote_desktop_app/commands/command_result.hpp"
#include "remote_desktop_core/input/input_event.hpp"
#include "remote_desktop_core/json/value.hpp"

namespace remote_desktop_app::commands {

// The arguments of one call, read by key from the JSON object that the page sent. Keys are
// matched exactly; keys nobody asks for are ignored; a key written twice counts with its last
// value. A payload that is no JSON object holds no keys.
//
// Every read fails with "invalid args `KEY` for command `COMMAND`: DETAIL", where DETAIL is
// "command COMMAND missing required key KEY" for an absent key and the JSON reader's
// description of the mismatch otherwise.
class Arguments {
 public:
  Arguments(std::string_view command, std::string_view payload_json);

  // A JSON string, unchanged.
  CommandResult<std::string> string(std::string_view key) const;
  // A number written as a whole number (no fraction, no exponent) within the type's range.
  CommandResult<std::uint32_t> u32(std::string_view key) const;
  CommandResult<std::uint64_t> u64(std::string_view key) const;
  // The JSON form of one InputEvent.
  CommandResult<remote_desktop_core::input::InputEvent> input_event(std::string_view key) const;

 private:
  // The value under `key`, or the missing-key refusal.
  CommandResult<const remote_desktop_core::json::Value*> find(std::string_view key) const;
  CommandError invalid(std::string_view key, std::string_view detail) const;
  template <class T>
  CommandResult<T> integer(std::string_view key) const;

  std::string command_;
  remote_desktop_core::json::Value payload_;
};

}  // namespace remote_desktop_app::commands
