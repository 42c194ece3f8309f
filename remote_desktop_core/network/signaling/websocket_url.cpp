#include "remote_desktop_core/network/signaling/websocket_transport.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <string>

#include <boost/url/parse.hpp>

// Boost.URL is used header-only: its sources are compiled here, once for the whole program.
#include <boost/url/src.hpp>

namespace remote_desktop_core::network::signaling {

namespace {

constexpr std::string_view NO_SCHEME = "it does not begin with a scheme such as ws:// or wss://";

Result<WebSocketUrl> failure(std::string text) {
  return CoreError::network(std::move(text));
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front())))
    return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Why `url` is no URL at all, in words: the URL parser names only the grammar rule that failed
// ("mismatch", "need more").
std::string unreadable(std::string_view url) {
  if (url.empty())
    return "the value is empty";
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto byte = static_cast<unsigned char>(url[i]);
    if (byte == ' ')
      return "it contains a space at position " + std::to_string(i + 1);
    if (byte < 0x20 || byte == 0x7f)
      return "it contains a control character at position " + std::to_string(i + 1);
    if (byte >= 0x80)
      return "it contains a character outside ASCII at position " + std::to_string(i + 1) +
             ", which must be percent-encoded";
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !is_scheme(url.substr(0, colon)))
    return std::string(NO_SCHEME);
  const std::size_t open = url.find('[');
  if (open != std::string_view::npos && url.find(']', open) == std::string_view::npos)
    return "the `[` of an IP address is never closed by `]`";
  return "it is not of the form ws://host:port/path";
}

}  // namespace

Result<WebSocketUrl> parse_websocket_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return failure("invalid URL: " + unreadable(url));
  const boost::urls::url_view& u = *parsed;
  WebSocketUrl out;
  switch (u.scheme_id()) {
    case boost::urls::scheme::ws:
      out.tls = false;
      out.port = 80;
      break;
    case boost::urls::scheme::wss:
      out.tls = true;
      out.port = 443;
      break;
    default:
      // "host:8765" reads as the scheme "host" and the path "8765": a scheme without the "//"
      // of a host is no scheme the user meant.
      if (!u.has_authority())
        return failure("invalid URL: " + std::string(NO_SCHEME));
      return failure("unsupported URL scheme `" + std::string(u.scheme()) + "`");
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return failure("URL without host");
  }
  if (u.host_type() == boost::urls::host_type::ipvfuture) {
    return failure("unsupported host `" + std::string(u.encoded_host()) + "`");
  }
  out.host = u.host_address();
  out.host_header = std::string(u.encoded_host());
  if (u.encoded_host_address() != u.encoded_host()) {
    // An IP literal: the header keeps its brackets.
    out.host_header = "[" + std::string(u.encoded_host_address()) + "]";
  }
  std::string_view port = u.port();
  if (u.has_port() && !port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return failure("invalid port `" + std::string(port) + "`");
    }
    out.port = static_cast<std::uint16_t>(value);
    out.host_header += ":" + std::string(port);
  }
  out.target = std::string(u.encoded_path());
  // Boost.URL 1.81 reads "ws://host:8x/" as port 8 and path "x/"; after an authority the path
  // must be empty or start with "/" (RFC 3986, path-abempty).
  if (!out.target.empty() && out.target.front() != '/') {
    return failure("invalid port `" + std::string(port) +
                   out.target.substr(0, out.target.find('/')) + "`");
  }
  if (out.target.empty())
    out.target = "/";
  if (u.has_query())
    out.target += "?" + std::string(u.encoded_query());
  return out;
}

}  // namespace remote_desktop_core::network::signaling
