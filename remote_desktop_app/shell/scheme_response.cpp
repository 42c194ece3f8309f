#include "remote_desktop_app/shell/scheme_response.hpp"

#include <algorithm>
#include <string>

namespace remote_desktop_app::shell {

namespace {

// A memory stream that gives at most SCHEME_READ_BYTES per read. WebKit carries each read of a
// response to the page as one message between its processes, and a message above 4 KiB goes
// through a shared memory file of its own (made, mapped, copied into, unmapped and closed on
// both sides); reads that stay below the bound go through the socket as they are. Only the
// page's own files pass here (pictures reach the page as replies of the web extension),
// a few tens of KB read once as the page loads: the bound spares the load a shared memory file
// per 8 KiB read.
gpointer bounded_stream_parent = nullptr;

gssize read_bounded(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                    GError** error) {
  return G_INPUT_STREAM_CLASS(bounded_stream_parent)
      ->read_fn(stream, buffer, std::min(count, SCHEME_READ_BYTES), cancellable, error);
}

GType bounded_stream_type() {
  // Synchronous and asynchronous reads both come to read_fn: the memory stream is pollable, and
  // the default non-blocking read calls it.
  static const GType type = g_type_register_static_simple(
      G_TYPE_MEMORY_INPUT_STREAM, "RdBoundedMemoryStream", sizeof(GMemoryInputStreamClass),
      [](gpointer klass, gpointer) {
        bounded_stream_parent = g_type_class_peek_parent(klass);
        G_INPUT_STREAM_CLASS(klass)->read_fn = read_bounded;
      },
      sizeof(GMemoryInputStream), nullptr, GTypeFlags{});
  return type;
}

template <class Container>
GBytes* bytes_owning(Container body) {
  auto* owned = new Container(std::move(body));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<Container*>(data); },
      owned);
}

}  // namespace

GInputStream* scheme_body_stream(GBytes* body) {
  GInputStream* stream = G_INPUT_STREAM(g_object_new(bounded_stream_type(), nullptr));
  g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), body);
  return stream;
}

void SchemeResponse::send(WebKitURISchemeRequest* request, std::string body) const {
  send(request, bytes_owning(std::move(body)));
}

void SchemeResponse::send(WebKitURISchemeRequest* request, std::vector<std::uint8_t> body) const {
  send(request, bytes_owning(std::move(body)));
}

void SchemeResponse::send(WebKitURISchemeRequest* request, GBytes* body) const {
  const auto length = static_cast<gint64>(g_bytes_get_size(body));
  GInputStream* stream = scheme_body_stream(body);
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
