#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "remote_desktop_core/log/log.hpp"

namespace spdlog::sinks {
class sink;
}

namespace remote_desktop_core::log {

struct CapturedLine {
  Level level;
  std::string target;
  std::string message;
  friend bool operator==(const CapturedLine&, const CapturedLine&) = default;
};

// Records every event that passes the filter while it lives; for tests that assert exact log
// texts. Several may be alive at once; each sees every event. Thread-safe.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<CapturedLine> lines() const;
  // The messages of one target (all targets when empty), in order.
  std::vector<std::string> messages(std::string_view target = {}) const;
  // How many events carry exactly this message.
  std::size_t count(std::string_view message) const;
  // Waits until an event with exactly this message has been seen, or the time-out passed.
  bool wait_for(std::string_view message, std::chrono::milliseconds timeout) const;
  // The formatted lines as standard output receives them, without colour codes.
  std::vector<std::string> formatted() const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace remote_desktop_core::log
