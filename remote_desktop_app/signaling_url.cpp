#include "remote_desktop_app/signaling_url.hpp"

#include <cstdlib>

#include "remote_desktop_core/unicode/utf8.hpp"

namespace remote_desktop_app {

std::string signaling_url_from_env() {
  const char* value = std::getenv("SIGNALING_URL");
  if (value == nullptr || !remote_desktop_core::unicode::is_valid_utf8(std::string_view(value)))
    return std::string(DEFAULT_SIGNALING_URL);
  return value;
}

}  // namespace remote_desktop_app
