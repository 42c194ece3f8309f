#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace remote_desktop_core::stream {

// Holds back a log line that can come with every frame: at most one such line passes per
// interval, and the ones held back in between are counted, to be reported once the interval is
// over. Not thread-safe: owned by the task that logs.
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineLimiter(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // True when the line is to be logged now; false when it is held back and counted.
  bool pass(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) {
      ++held_back_;
      return false;
    }
    last_ = now;
    return true;
  }
  // The lines held back since the last one that passed, once the interval since it is over
  // (or at once when `now` is empty: the logging ends); 0 otherwise. The count starts again.
  std::uint64_t take_held_back(std::optional<Clock::time_point> now) {
    if (held_back_ == 0 || (now && last_ && *now - *last_ < interval_))
      return 0;
    const std::uint64_t count = held_back_;
    held_back_ = 0;
    return count;
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_back_ = 0;
};

}  // namespace remote_desktop_core::stream
