#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace remote_desktop_app::shell {

// One page file built into the program: its absolute path ("/index.html"), its bytes as one
// Brotli stream, and the size of the content.
struct Asset {
  std::string_view path;
  std::span<const std::uint8_t> stored;
  std::size_t size;
};

// The read-only table of a page's files (sorted by path), with the content-security hash of
// every script file ("'sha256-...'"), all generated at build time by rd_asset_packer. Static
// data: copies are views of it.
struct AssetSet {
  std::span<const Asset> assets;
  std::span<const std::string_view> script_hashes;

  // The asset with exactly this path, or nullptr.
  const Asset* find(std::string_view path) const;
};

// The content, or nothing when the stored stream is damaged or does not have the recorded size.
std::optional<std::string> decompress(const Asset& asset);

// The content type served for a path, by its extension ("text/html; charset=utf-8", ...);
// "application/octet-stream" for an extension not known.
std::string_view content_type(std::string_view path);

}  // namespace remote_desktop_app::shell
