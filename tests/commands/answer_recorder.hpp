#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "remote_desktop_app/commands/answer.hpp"

namespace remote_desktop_app::commands::testing {

struct Answer {
  enum class Kind { json, bytes, reject };
  Kind kind = Kind::json;
  std::string text;
  std::vector<std::uint8_t> data;

  static Answer json(std::string text) { return {Kind::json, std::move(text), {}}; }
  static Answer bytes(std::vector<std::uint8_t> data) { return {Kind::bytes, {}, std::move(data)}; }
  static Answer reject(std::string text) { return {Kind::reject, std::move(text), {}}; }

  friend bool operator==(const Answer&, const Answer&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    switch (answer.kind) {
      case Kind::json:
        return out << "json " << answer.text;
      case Kind::bytes:
        return out << answer.data.size() << " bytes";
      case Kind::reject:
        return out << "rejected: " << answer.text;
    }
    return out;
  }
};

// Records every answer given to one call, whichever thread gives it.
class AnswerRecorder final : public AnswerSink {
 public:
  void json(std::string text) override { add(Answer::json(std::move(text))); }
  void bytes(std::vector<std::uint8_t> data) override { add(Answer::bytes(std::move(data))); }
  void reject(std::string text) override { add(Answer::reject(std::move(text))); }

  // The first answer, once there is one.
  std::optional<Answer> wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !answers_.empty(); }))
      return std::nullopt;
    return answers_.front();
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  void add(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Answer> answers_;
};

}  // namespace remote_desktop_app::commands::testing
