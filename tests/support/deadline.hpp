#pragma once

#include <chrono>

namespace remote_desktop_tests {

// How long a test waits for something that must happen. Long on purpose: a loaded machine can
// be many times slower than a quiet one, and only a failing test ever waits it out. Waits that
// check that something does NOT happen, or that a limit of the product is kept, use their own
// durations.
inline constexpr std::chrono::seconds EVENT_DEADLINE{60};

}  // namespace remote_desktop_tests
