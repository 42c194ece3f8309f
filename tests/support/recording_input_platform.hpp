#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "remote_desktop_core/input/clipboard.hpp"
#include "remote_desktop_core/input/input_platform.hpp"

namespace remote_desktop_core::test {

// What a RecordingInputPlatform and a FakeClipboard did, kept apart from them so that a test can
// read it after the injector that owns them was destroyed. Thread-safe.
class InputRecord {
 public:
  // Every call as one line: "move 100 50", "button Left down", "wheel -120", "key Control up",
  // "type a", "clipboard set Привет", "clipboard get". Failed calls are recorded too.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The next calls with exactly this line fail with this detail.
  void fail(const std::string& call, const std::string& detail = "refused") {
    std::lock_guard lock(mutex_);
    failing_[call] = detail;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  error::Result<void> record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    auto failing = failing_.find(call);
    if (failing != failing_.end())
      return error::CoreError::input(failing->second);
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failing_;
};

inline std::string_view button_name(input::MouseButton button) {
  switch (button) {
    case input::MouseButton::Left:
      return "Left";
    case input::MouseButton::Middle:
      return "Middle";
    case input::MouseButton::Right:
      return "Right";
  }
  return "?";
}

// Records the platform calls of an injector, in order.
class RecordingInputPlatform final : public input::InputPlatform {
 public:
  explicit RecordingInputPlatform(std::shared_ptr<InputRecord> record)
      : record_(std::move(record)) {}

  error::Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    return record_->record(fmt::format("move {} {}", x, y));
  }
  error::Result<void> button(input::MouseButton button, input::Press press) override {
    return record_->record(fmt::format("button {} {}", button_name(button),
                                       press == input::Press::down ? "down" : "up"));
  }
  error::Result<void> wheel(std::int32_t amount) override {
    return record_->record(fmt::format("wheel {}", amount));
  }
  error::Result<void> key(input::Key key, input::Press press) override {
    return record_->record(fmt::format("key {} {}", input::key_name(key),
                                       press == input::Press::down ? "down" : "up"));
  }
  error::Result<void> type_text(std::string_view text) override {
    return record_->record(fmt::format("type {}", text));
  }

 private:
  std::shared_ptr<InputRecord> record_;
};

// A clipboard in memory that records its calls in the same record.
class FakeClipboard final : public input::Clipboard {
 public:
  explicit FakeClipboard(std::shared_ptr<InputRecord> record) : record_(std::move(record)) {}

  error::Result<std::string> get_text() override {
    if (auto r = record_->record("clipboard get"); !r)
      return r.error();
    std::lock_guard lock(mutex_);
    return text_;
  }
  error::Result<void> set_text(std::string_view text) override {
    if (auto r = record_->record(fmt::format("clipboard set {}", text)); !r)
      return r;
    std::lock_guard lock(mutex_);
    text_ = text;
    return {};
  }

 private:
  std::shared_ptr<InputRecord> record_;
  std::mutex mutex_;
  std::string text_;
};

}  // namespace remote_desktop_core::test
