#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "remote_desktop_app/commands/answer.hpp"

namespace remote_desktop_app::shell::testing {

// Records every answer it is given.
class RecordingSink final : public commands::AnswerSink {
 public:
  struct Answer {
    enum class Kind { json, bytes, reject };
    Kind kind;
    std::string text;
    std::vector<std::uint8_t> data;
    friend bool operator==(const Answer&, const Answer&) = default;
  };

  void json(std::string text) override { add({Answer::Kind::json, std::move(text), {}}); }
  void bytes(std::vector<std::uint8_t> data) override {
    add({Answer::Kind::bytes, {}, std::move(data)});
  }
  void reject(std::string text) override { add({Answer::Kind::reject, std::move(text), {}}); }

  std::vector<Answer> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

  static Answer json_answer(std::string text) { return {Answer::Kind::json, std::move(text), {}}; }
  static Answer rejection(std::string text) { return {Answer::Kind::reject, std::move(text), {}}; }

 private:
  void add(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }

  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
};

}  // namespace remote_desktop_app::shell::testing
