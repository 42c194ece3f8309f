#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "remote_desktop_app/commands/answer.hpp"
#include "remote_desktop_core/json/value.hpp"

namespace remote_desktop_app::shell {

// The framework's key-value store: one JSON object kept in memory and written, indented by two
// spaces, to one file when the page asks for `save`. The file is read on the first call; a
// file that does not exist is an empty store, one that cannot be read or holds no JSON object
// fails every call and is left alone. Not thread-safe: the bridge calls it on the main thread.
//
// Commands (page names "plugin:store|NAME"):
//   get {key}          the value, or null when the key is absent
//   set {key, value}   null
//   delete {key}       whether the key was there
//   keys {}            the keys, sorted
//   save {}            null, after the file has been replaced (through "NAME.tmp" beside it)
class StorePlugin {
 public:
  static constexpr std::string_view PREFIX = "plugin:store|";
  static constexpr std::array<std::string_view, 5> COMMANDS{"get", "set", "delete", "keys",
                                                             "save"};

  explicit StorePlugin(std::filesystem::path file);

  // Runs `command` (the name after the prefix) and answers `sink` before returning. False, and
  // `sink` untouched, when there is no such command.
  bool call(std::string_view command, std::string_view args_json, commands::AnswerSink& sink);

 private:
  // The error text when the file cannot be loaded.
  std::optional<std::string> load();
  std::optional<std::string> save();

  std::filesystem::path file_;
  bool loaded_ = false;
  std::map<std::string, remote_desktop_core::json::Value, std::less<>> entries_;
};

}  // namespace remote_desktop_app::shell
