#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote_desktop_core/input/input_injector.hpp"

namespace remote_desktop_core::test {

// An injector that records every event it is given, in order, and fails the calls it is told
// to. The record is shared, so a test reads it after the injector was handed over. Thread-safe.
class RecordingInjector final : public input::InputInjector {
 public:
  class Record {
   public:
    std::vector<input::InputEvent> events() const {
      std::lock_guard lock(mutex_);
      return events_;
    }
    // Waits until `n` events were given, at most `timeout`; false on time-out.
    bool wait_for_events(std::size_t n, std::chrono::milliseconds timeout) const {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }
    // The inject_event call with this index (0 = the first) fails with an Input error.
    void fail_call(std::size_t index, std::string detail) {
      std::lock_guard lock(mutex_);
      failing_.emplace_back(index, std::move(detail));
    }

    error::Result<void> add(const input::InputEvent& event) {
      std::lock_guard lock(mutex_);
      const std::size_t index = events_.size();
      events_.push_back(event);
      changed_.notify_all();
      for (const auto& [failing, detail] : failing_) {
        if (failing == index) {
          return error::CoreError::input(detail);
        }
      }
      return {};
    }

   private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<input::InputEvent> events_;
    std::vector<std::pair<std::size_t, std::string>> failing_;
  };

  RecordingInjector() = default;

  error::Result<void> inject_event(const input::InputEvent& event) const override {
    return record_->add(event);
  }
  error::Result<std::string> get_clipboard_text() const override { return std::string(); }
  error::Result<void> set_clipboard_text(std::string_view) const override { return {}; }

  std::shared_ptr<Record> record() const { return record_; }

 private:
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace remote_desktop_core::test
