#include "remote_desktop_app/shell/scheme_response.hpp"

#include <string>

namespace remote_desktop_app::shell {

namespace {

template <class Container>
GBytes* bytes_owning(Container body) {
  auto* owned = new Container(std::move(body));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<Container*>(data); },
      owned);
}

}  // namespace

void SchemeResponse::send(WebKitURISchemeRequest* request, std::string body) const {
  send(request, bytes_owning(std::move(body)));
}

void SchemeResponse::send(WebKitURISchemeRequest* request, std::vector<std::uint8_t> body) const {
  send(request, bytes_owning(std::move(body)));
}

void SchemeResponse::send(WebKitURISchemeRequest* request, GBytes* body) const {
  const auto length = static_cast<gint64>(g_bytes_get_size(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string type(content_type);
  soup_message_headers_replace(soup_headers, "Content-Type", type.c_str());
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, std::string(name).c_str(),
                                std::string(value).c_str());
  }
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace remote_desktop_app::shell
