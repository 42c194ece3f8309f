#include "remote_desktop_core/log/capture_sink.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "remote_desktop_core/log/line_formatter.hpp"
#include "remote_desktop_core/log/sinks.hpp"

namespace remote_desktop_core::log {

struct CaptureSink::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<CapturedLine> lines;
  std::vector<std::string> formatted;
};

namespace {

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    default: return Level::error;
  }
}

class RecordingSink final : public spdlog::sinks::sink {
 public:
  explicit RecordingSink(std::shared_ptr<CaptureSink::State> state) : state_(std::move(state)) {}

  void log(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    LineFormatter().format(msg, buf);
    std::string line(buf.data(), buf.size());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    {
      std::lock_guard lock(state_->mutex);
      state_->lines.push_back({from_spdlog(msg.level),
                               std::string(msg.logger_name.data(), msg.logger_name.size()),
                               std::string(msg.payload.data(), msg.payload.size())});
      state_->formatted.push_back(std::move(line));
    }
    state_->changed.notify_all();
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<CaptureSink::State> state_;
};

}  // namespace

CaptureSink::CaptureSink()
    : state_(std::make_shared<State>()), sink_(std::make_shared<RecordingSink>(state_)) {
  add_sink(sink_);
}

CaptureSink::~CaptureSink() { remove_sink(sink_); }

std::vector<CapturedLine> CaptureSink::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> CaptureSink::messages(std::string_view target) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& l : state_->lines) {
    if (target.empty() || l.target == target) out.push_back(l.message);
  }
  return out;
}

std::size_t CaptureSink::count(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->lines.begin(), state_->lines.end(),
                                                [&](const auto& l) { return l.message == message; }));
}

bool CaptureSink::wait_for(std::string_view message, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return std::any_of(state_->lines.begin(), state_->lines.end(),
                       [&](const auto& l) { return l.message == message; });
  });
}

std::vector<std::string> CaptureSink::formatted() const {
  std::lock_guard lock(state_->mutex);
  return state_->formatted;
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
  state_->formatted.clear();
}

}  // namespace remote_desktop_core::log
