#include "remote_desktop_core/log/log.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "remote_desktop_core/log/line_formatter.hpp"
#include "remote_desktop_core/log/sinks.hpp"

namespace remote_desktop_core::log {
namespace {

struct Directive {
  std::string_view prefix;
  Level min;
};
constexpr Directive DIRECTIVES[] = {{"remote_desktop_app", Level::debug},
                                     {"remote_desktop_core", Level::debug}};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

bool colours_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || value[0] == '\0';
}

struct Registry {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> stdout_sink;
  std::once_flag default_once;
  std::atomic<bool> installed{false};
  std::mutex install_mutex;

  void set_stdout(bool colours) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
        colours ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink->set_formatter(std::make_unique<LineFormatter>());
    std::lock_guard lock(install_mutex);
    if (stdout_sink) sinks->remove_sink(stdout_sink);
    stdout_sink = sink;
    sinks->add_sink(sink);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: tasks may log during exit
  return *r;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "";
}

bool enabled(std::string_view target, Level level) {
  for (const auto& d : DIRECTIVES) {
    if (target.starts_with(d.prefix)) return level >= d.min;
  }
  return false;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(target, level)) return;
  auto& r = registry();
  std::call_once(r.default_once, [&r] {
    if (!r.installed.load()) r.set_stdout(false);
  });
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  r.sinks->log(msg);
  r.sinks->flush();
}

bool install() {
  auto& r = registry();
  if (r.installed.exchange(true)) return false;
  std::call_once(r.default_once, [] {});
  r.set_stdout(colours_from_environment());
  return true;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) { registry().sinks->add_sink(std::move(sink)); }

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  registry().sinks->remove_sink(sink);
}

}  // namespace remote_desktop_core::log
