#include "remote_desktop_core/connection/os_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace remote_desktop_core::connection {

std::error_code fill_os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return {errno, std::system_category()};
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace remote_desktop_core::connection
