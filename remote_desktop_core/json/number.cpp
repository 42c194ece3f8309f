#include "remote_desktop_core/json/number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace remote_desktop_core::json {

namespace detail {

std::optional<double> decimal_to_double(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc{}) {
    return value;
  }
  // Out of range: decide by the decimal exponent of the first significant digit.
  const bool negative = !text.empty() && text.front() == '-';
  const std::size_t exponent_at = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, exponent_at);
  long long magnitude = 0;
  bool seen_point = false;
  bool seen_digit = false;
  for (const char c : mantissa) {
    if (c == '.') {
      seen_point = true;
    } else if (c >= '1' && c <= '9' && !seen_digit) {
      seen_digit = true;
      if (seen_point) {
        break;
      }
      ++magnitude;
    } else if (c >= '0' && c <= '9') {
      if (seen_digit && !seen_point) {
        ++magnitude;
      } else if (seen_point && !seen_digit) {
        --magnitude;
      }
    }
  }
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = text.substr(exponent_at + 1);
    const bool exponent_negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      digits.remove_prefix(1);
    }
    for (const char c : digits) {
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);
    }
    if (exponent_negative) {
      exponent = -exponent;
    }
  }
  // All digits zero: zero, whatever the exponent.
  if (seen_digit && magnitude + exponent > 0) {
    return std::nullopt;
  }
  return negative ? -0.0 : 0.0;
}

}  // namespace detail

std::optional<Number> Number::from_double(double value) {
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  return Number(format_double(value), false);
}

std::optional<double> Number::as_double() const {
  return detail::decimal_to_double(text_);
}

std::optional<std::uint64_t> Number::magnitude() const {
  std::string_view digits = text_;
  if (digits.front() == '-') {
    digits.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

std::string format_double(double value) {
  if (value == 0) {
    return std::signbit(value) ? "-0.0" : "0.0";
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const bool negative = scientific.front() == '-';
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);
  // The value is 0.digits × 10^point, i.e. digits with the decimal point `point` places in.
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace remote_desktop_core::json
