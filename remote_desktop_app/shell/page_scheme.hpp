#pragma once

#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "remote_desktop_app/shell/asset_set.hpp"

namespace remote_desktop_app::shell {

// Serves the application's origin, PAGE_SCHEME://PAGE_HOST, on one web context, which it
// registers as secure and CORS-enabled: GET of an asset path answers the decompressed file
// (documents with the Content-Security-Policy header), anything else is 404. Main thread; the
// context may outlive it (requests then fail).
class PageScheme {
 public:
  // Before any web view of `context` loads.
  PageScheme(WebKitWebContext* context, AssetSet assets, std::string policy);
  ~PageScheme();
  PageScheme(const PageScheme&) = delete;
  PageScheme& operator=(const PageScheme&) = delete;

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer data);
  void serve(WebKitURISchemeRequest* request);

  AssetSet assets_;
  std::string policy_;
  // The context's link back to this object; it expires with this object.
  std::shared_ptr<PageScheme*> self_;
};

}  // namespace remote_desktop_app::shell
