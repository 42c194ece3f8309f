#include "remote_desktop_app/signaling_url.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "remote_desktop_core/network/signaling/websocket_transport.hpp"
#include "remote_desktop_core/unicode/utf8.hpp"

namespace remote_desktop_app {

std::string signaling_url_from_env() {
  const char* value = std::getenv("SIGNALING_URL");
  if (value == nullptr || !remote_desktop_core::unicode::is_valid_utf8(std::string_view(value)))
    return std::string(DEFAULT_SIGNALING_URL);
  return value;
}

std::optional<std::string> signaling_url_warning(std::string_view url) {
  auto parsed = remote_desktop_core::network::signaling::parse_websocket_url(url);
  if (parsed)
    return std::nullopt;
  return fmt::format("SIGNALING_URL {:?} не подходит: {}", url, parsed.error().detail());
}

}  // namespace remote_desktop_app
