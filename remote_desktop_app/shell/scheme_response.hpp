#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

namespace remote_desktop_app::shell {

// The most a read of a response's body gives: below WebKit's 4096-byte bound on a message it
// carries between its processes inline, with room for the message's header and identifiers.
inline constexpr gsize SCHEME_READ_BYTES = 3584;

// A stream of `body` (a reference is taken) that gives at most SCHEME_READ_BYTES per read,
// synchronous or not. Any thread.
GInputStream* scheme_body_stream(GBytes* body);

// Completes a request of our scheme with a whole body, which it takes over without copying.
// WebKit replaces the content type by the headers when headers are set, so the type goes into
// the headers too. Main thread.
struct SchemeResponse {
  unsigned status = 200;
  std::string_view content_type;
  std::vector<std::pair<std::string_view, std::string_view>> headers;

  void send(WebKitURISchemeRequest* request, std::string body) const;
  void send(WebKitURISchemeRequest* request, std::vector<std::uint8_t> body) const;

 private:
  void send(WebKitURISchemeRequest* request, GBytes* body) const;
};

}  // namespace remote_desktop_app::shell
