#include "remote_desktop_app/shell/asset_set.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace remote_desktop_app::shell {

const Asset* AssetSet::find(std::string_view path) const {
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string content(asset.size, '\0');
  // One byte of room beyond the recorded size tells a longer stream from an exact one.
  content.push_back('\0');
  std::size_t size = content.size();
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &size,
                              reinterpret_cast<std::uint8_t*>(content.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size)
    return std::nullopt;
  content.resize(size);
  return content;
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  }};
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = path.substr(dot);
    for (const auto& [ext, type] : types) {
      if (ext == extension)
        return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace remote_desktop_app::shell
