#pragma once

#include <memory>

#include <spdlog/formatter.h>

namespace remote_desktop_core::log {

// One event as one line: "2026-12-16T05:30:31.123456Z  INFO target: message". The level is the
// coloured range. No thread, file or line.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

}  // namespace remote_desktop_core::log
