#pragma once

#include <cstdint>

namespace remote_desktop_core::runtime {

// How a wait ended when it did not throw: `ok` (it got what it waited for), `closed` (the other
// side is gone and nothing is left to take) or `stopped` (its stop token was stopped first).
enum class WaitStatus : std::uint8_t { ok, closed, stopped };

}  // namespace remote_desktop_core::runtime
