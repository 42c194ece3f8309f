#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace remote_desktop_core::unicode {

// The one UTF-8 check of the program, below json and network, which both use it.
//
// Not GLib's g_utf8_validate: it refuses U+0000 within the given length, which is valid UTF-8
// (JSON writes it as \u0000 and the channel's texts may hold it), json is built for Windows
// without GLib, and the lossy text needs the WHATWG replacement rule below.

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

// The length of the well-formed sequence at the start of `text` (1 to 4), or 0 when it is
// ill-formed or `text` is empty.
std::size_t utf8_sequence_length(std::string_view text);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD (the
// WHATWG decoder's rule), so "\xC3(" becomes "\uFFFD(".
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace remote_desktop_core::unicode
