#include "remote_desktop_app/shell/store_plugin.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "remote_desktop_core/connection/user_files.hpp"
#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/json/read.hpp"
#include "remote_desktop_core/json/writer.hpp"

namespace remote_desktop_app::shell {

namespace json = remote_desktop_core::json;
namespace connection = remote_desktop_core::connection;

namespace {

// The page's arguments, read by key as the application's commands read theirs.
class Args {
 public:
  Args(std::string_view command, std::string_view text) : command_(command) {
    auto parsed = json::parse(text);
    if (parsed) {
      value_ = std::move(*parsed);
    } else {
      fault_ = parsed.error().text();
    }
  }

  // The value of `key`; nullptr, with the rejection text in `rejection`, when it cannot be read.
  const json::Value* get(std::string_view key, std::string& rejection) const {
    if (fault_) {
      rejection = invalid(key, *fault_);
      return nullptr;
    }
    const json::Object* object = value_.if_object();
    if (object == nullptr) {
      rejection = invalid(key, json::invalid_type(value_, "a map").description);
      return nullptr;
    }
    const json::Value* found = object->find_last(key);
    if (found == nullptr) {
      rejection = invalid(key, fmt::format("command {} missing required key {}", command_, key));
    }
    return found;
  }

  std::optional<std::string> string(std::string_view key, std::string& rejection) const {
    const json::Value* value = get(key, rejection);
    if (value == nullptr)
      return std::nullopt;
    auto text = json::read_string(*value);
    if (!text) {
      rejection = invalid(key, text.error().description);
      return std::nullopt;
    }
    return std::move(*text);
  }

 private:
  std::string invalid(std::string_view key, std::string_view detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
  }

  std::string_view command_;
  json::Value value_;
  std::optional<std::string> fault_;
};

std::string compact(const json::Value& value) {
  auto text = json::write(value);
  // Values come from the reader, whose strings are valid UTF-8.
  return text ? std::move(*text) : std::string("null");
}

}  // namespace

StorePlugin::StorePlugin(std::filesystem::path file) : file_(std::move(file)) {}

bool StorePlugin::call(std::string_view command, std::string_view args_json,
                       commands::AnswerSink& sink) {
  if (std::find(COMMANDS.begin(), COMMANDS.end(), command) == COMMANDS.end())
    return false;
  if (auto fault = load()) {
    sink.reject(std::move(*fault));
    return true;
  }
  const Args args(command, args_json);
  std::string rejection;
  if (command == "get" || command == "delete") {
    const std::optional<std::string> key = args.string("key", rejection);
    if (!key) {
      sink.reject(std::move(rejection));
      return true;
    }
    const auto it = entries_.find(*key);
    if (command == "get") {
      sink.json(it == entries_.end() ? std::string("null") : compact(it->second));
    } else {
      const bool present = it != entries_.end();
      if (present)
        entries_.erase(it);
      sink.json(present ? "true" : "false");
    }
  } else if (command == "set") {
    std::optional<std::string> key = args.string("key", rejection);
    const json::Value* value = key ? args.get("value", rejection) : nullptr;
    if (value == nullptr) {
      sink.reject(std::move(rejection));
      return true;
    }
    entries_.insert_or_assign(std::move(*key), *value);
    sink.json("null");
  } else if (command == "keys") {
    json::Writer writer;
    writer.begin_array();
    for (const auto& entry : entries_)
      writer.string(entry.first);
    writer.end_array();
    auto text = std::move(writer).finish();
    sink.json(text ? std::move(*text) : std::string("[]"));
  } else {
    if (auto fault = save()) {
      sink.reject(std::move(*fault));
    } else {
      sink.json("null");
    }
  }
  return true;
}

std::optional<std::string> StorePlugin::load() {
  if (loaded_)
    return std::nullopt;
  std::error_code ec;
  const bool exists = std::filesystem::exists(file_, ec);
  if (ec)
    return fmt::format("cannot examine store {}: {}", file_.string(), ec.message());
  if (exists) {
    auto text = connection::read_whole_file(file_);
    if (!text)
      return fmt::format("cannot read store {}: {}", file_.string(), text.error().text());
    auto value = json::parse(*text);
    if (!value) {
      return fmt::format("store {} is damaged: {}", file_.string(), value.error().text());
    }
    const json::Object* object = value->if_object();
    if (object == nullptr) {
      return fmt::format("store {} is damaged: {}", file_.string(),
                         json::invalid_type(*value, "a map").text());
    }
    for (const json::Member& member : object->members()) {
      entries_.insert_or_assign(member.key, member.value);
    }
  }
  loaded_ = true;
  return std::nullopt;
}

std::optional<std::string> StorePlugin::save() {
  json::Writer writer(json::Style::pretty);
  writer.begin_object();
  for (const auto& [key, value] : entries_)
    writer.key(key).value(value);
  writer.end_object();
  auto text = std::move(writer).finish();
  if (!text)
    return text.error().text();

  std::error_code ec;
  if (file_.has_parent_path())
    std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec)
    return fmt::format("cannot save store {}: {}", file_.string(), ec.message());
  std::filesystem::path temporary = file_;
  temporary += ".tmp";
  ec = connection::write_file_synced(temporary, *text);
  if (!ec)
    std::filesystem::rename(temporary, file_, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return fmt::format("cannot save store {}: {}", file_.string(), ec.message());
  }
  return std::nullopt;
}

}  // namespace remote_desktop_app::shell
