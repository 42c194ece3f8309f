#include "remote_desktop_core/unicode/utf8.hpp"

#include <cstddef>

namespace remote_desktop_core::unicode {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of `bytes`; 0 when it is ill-formed, with
// `consumed` set to the bytes of its maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::span<const std::uint8_t> bytes, std::size_t& consumed) {
  const std::uint8_t lead = bytes[0];
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      second_low = 0xA0;  // overlong
    if (lead == 0xED)
      second_high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      second_low = 0x90;  // overlong
    if (lead == 0xF4)
      second_high = 0x8F;  // above U+10FFFF
  } else {
    consumed = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t low = i == 1 ? second_low : 0x80;
    const std::uint8_t high = i == 1 ? second_high : 0xBF;
    if (i >= bytes.size() || bytes[i] < low || bytes[i] > high) {
      consumed = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t consumed = 0;
    const std::size_t length = sequence_length(bytes, consumed);
    if (length == 0)
      return false;
    bytes = bytes.subspan(length);
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty())
    return 0;
  std::size_t consumed = 0;
  return sequence_length(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                         consumed);
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t consumed = 0;
    const std::size_t length = sequence_length(bytes, consumed);
    if (length == 0) {
      text += REPLACEMENT;
      bytes = bytes.subspan(consumed);
    } else {
      text.append(reinterpret_cast<const char*>(bytes.data()), length);
      bytes = bytes.subspan(length);
    }
  }
  return text;
}

}  // namespace remote_desktop_core::unicode
