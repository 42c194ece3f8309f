#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace remote_desktop_core::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// The process's fixed filter: an event passes when its target begins with one of the two own
// module names and its level is DEBUG or above. Nothing changes it.
inline constexpr std::string_view FILTER = "remote_desktop_app=debug,remote_desktop_core=debug";

bool enabled(std::string_view target, Level level);

// Writes one event: one line on standard output (and to any capture sink). Thread-safe.
void write(Level level, std::string_view target, std::string_view message);

// Installs the process-wide logger: standard output, ANSI colours unless NO_COLOR holds a
// non-empty value. Fails (returns false) when a logger was installed before. Events written
// before any install go to an uncoloured standard-output logger.
bool install();

// A module's log target, named once per source file:
//   constexpr log::Target logger{"remote_desktop_core::network::signaling"};
//   logger.info("Registered with signaling server as {}", id);
struct Target {
  std::string_view name;

  template <class... A>
  void log(Level level, fmt::format_string<A...> format, A&&... args) const {
    if (enabled(name, level)) write(level, name, fmt::format(format, std::forward<A>(args)...));
  }
  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... a) const { log(Level::trace, f, std::forward<A>(a)...); }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { log(Level::debug, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const { log(Level::info, f, std::forward<A>(a)...); }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const { log(Level::warn, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const { log(Level::error, f, std::forward<A>(a)...); }
};

std::string_view level_name(Level level);

}  // namespace remote_desktop_core::log
