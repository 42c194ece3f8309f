#pragma once

#include <memory>

#include <spdlog/sinks/sink.h>

namespace remote_desktop_core::log {

// Extra sinks beside standard output (the capture sink of tests).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace remote_desktop_core::log
