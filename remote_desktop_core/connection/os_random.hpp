#pragma once

#include <cstdint>
#include <span>
#include <system_error>

namespace remote_desktop_core::connection {

// Fills `out` from the operating system's random source (getrandom on Linux). Blocks only while
// the source is not yet seeded at boot. Returns the system error when it cannot deliver.
std::error_code fill_os_random(std::span<std::uint8_t> out);

}  // namespace remote_desktop_core::connection
