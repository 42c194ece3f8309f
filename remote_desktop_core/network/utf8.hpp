#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace remote_desktop_core::network {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD (the
// WHATWG decoder's rule), so "\xC3(" becomes "\uFFFD(".
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace remote_desktop_core::network
