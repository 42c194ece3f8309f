#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace remote_desktop_app::commands {

// The answer channel of one pending page call. Exactly one of the three is called, exactly
// once, from any thread; the bridge that made the sink hands the answer to its own thread.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // A JSON value as text ("null", "true", "\"Online\"").
  virtual void json(std::string text) = 0;
  // Raw bytes (next_frame); empty when nothing is new.
  virtual void bytes(std::vector<std::uint8_t> data) = 0;
  // The call is rejected with this plain text.
  virtual void reject(std::string text) = 0;
};

}  // namespace remote_desktop_app::commands
