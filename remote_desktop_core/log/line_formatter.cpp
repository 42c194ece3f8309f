#include "remote_desktop_core/log/line_formatter.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace remote_desktop_core::log {

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using namespace std::chrono;
  const auto since_epoch = msg.time.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  const std::time_t t = secs.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 micros);
  const char* level = "ERROR";
  switch (msg.level) {
    case spdlog::level::trace: level = "TRACE"; break;
    case spdlog::level::debug: level = "DEBUG"; break;
    case spdlog::level::info: level = "INFO"; break;
    case spdlog::level::warn: level = "WARN"; break;
    default: break;
  }
  msg.color_range_start = dest.size();
  fmt::format_to(std::back_inserter(dest), "{:>5}", level);
  msg.color_range_end = dest.size();
  fmt::format_to(std::back_inserter(dest), " {}: {}\n",
                 std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                 std::string_view(msg.payload.data(), msg.payload.size()));
}

}  // namespace remote_desktop_core::log
