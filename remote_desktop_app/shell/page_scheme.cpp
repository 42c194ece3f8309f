#include "remote_desktop_app/shell/page_scheme.hpp"

#include <string_view>

#include "remote_desktop_app/shell/app_context.hpp"
#include "remote_desktop_app/shell/main_thread.hpp"
#include "remote_desktop_app/shell/scheme_response.hpp"
#include "remote_desktop_core/log/log.hpp"

namespace remote_desktop_app::shell {

namespace {

constexpr remote_desktop_core::log::Target logger{"remote_desktop_app::shell"};

using Link = std::weak_ptr<PageScheme*>;

void not_found(WebKitURISchemeRequest* request) {
  SchemeResponse{.status = 404, .content_type = "text/plain; charset=utf-8", .headers = {}}.send(
      request, std::string("not found"));
}

bool has_page_host(WebKitURISchemeRequest* request) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr)
    return false;
  const char* host = g_uri_get_host(uri);
  const bool ours = host != nullptr && std::string_view(host) == PAGE_HOST;
  g_uri_unref(uri);
  return ours;
}

}  // namespace

PageScheme::PageScheme(WebKitWebContext* context, AssetSet assets, std::string policy)
    : assets_(assets), policy_(std::move(policy)), self_(std::make_shared<PageScheme*>(this)) {
  check_main_thread("PageScheme::PageScheme");
  const std::string scheme(PAGE_SCHEME);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &PageScheme::on_request,
                                         new Link(self_),
                                         [](gpointer data) { delete static_cast<Link*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

PageScheme::~PageScheme() {
  check_main_thread("PageScheme::~PageScheme");
}

void PageScheme::on_request(WebKitURISchemeRequest* request, gpointer data) {
  check_main_thread("PageScheme::on_request");
  if (const auto self = static_cast<Link*>(data)->lock()) {
    (*self)->serve(request);
  } else {
    not_found(request);
  }
}

void PageScheme::serve(WebKitURISchemeRequest* request) {
  if (!has_page_host(request)) {
    not_found(request);
    return;
  }
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::string_view(method) != "GET") {
    SchemeResponse{.status = 405, .content_type = "text/plain; charset=utf-8", .headers = {}}.send(
        request, std::string("method not allowed"));
    return;
  }
  const Asset* asset = assets_.find(path);
  if (asset == nullptr) {
    not_found(request);
    return;
  }
  std::optional<std::string> content = decompress(*asset);
  if (!content) {
    logger.error("Embedded asset {} is damaged", asset->path);
    not_found(request);
    return;
  }
  const std::string_view type = content_type(asset->path);
  SchemeResponse response{.status = 200, .content_type = type, .headers = {}};
  if (type.starts_with("text/html"))
    response.headers.emplace_back("Content-Security-Policy", policy_);
  response.send(request, std::move(*content));
}

}  // namespace remote_desktop_app::shell
