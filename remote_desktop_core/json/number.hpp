#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace remote_desktop_core::json {

namespace detail {
class TreeBuilder;
// The double nearest to a JSON number's text; zero when the magnitude is too small for a
// double, no value when it is too large.
std::optional<double> decimal_to_double(std::string_view text);
}  // namespace detail

// A JSON number kept exactly as written. Whether it is an integer is decided by the written
// form alone: no '.', 'e' or 'E' makes an integer of any size ("1.0" and "1e3" are
// fractional). Comparison is by the text.
class Number {
 public:
  template <std::integral T>
  requires(!std::same_as<T, bool>) Number(T value) : text_(std::to_string(value)), integer_(true) {}

  // The shortest text that reads back to `value`, always with a fraction or an exponent
  // ("1.0", "1e20", "1.5e-7"); no number for NaN or an infinity.
  static std::optional<Number> from_double(double value);

  const std::string& text() const { return text_; }
  bool is_integer() const { return integer_; }

  // The integer value when the number is written as an integer and fits T; no value on
  // overflow or for a fractional number (never a wrapped or truncated value).
  template <std::integral T>
  requires(!std::same_as<T, bool>) std::optional<T> as()
  const;

  std::optional<std::int64_t> as_i64() const { return as<std::int64_t>(); }
  std::optional<std::uint64_t> as_u64() const { return as<std::uint64_t>(); }
  std::optional<std::int32_t> as_i32() const { return as<std::int32_t>(); }
  std::optional<std::uint32_t> as_u32() const { return as<std::uint32_t>(); }

  // The nearest double; a magnitude too small for a double gives zero, one too large no
  // value. The text reader keeps numbers of any size: a number is refused for its range only
  // where its value is needed.
  std::optional<double> as_double() const;

  friend bool operator==(const Number&, const Number&) = default;

 private:
  friend class detail::TreeBuilder;
  Number(std::string text, bool integer) : text_(std::move(text)), integer_(integer) {}

  std::optional<std::uint64_t> magnitude() const;

  std::string text_;
  bool integer_;
};

// The serde_json form of a double: shortest round-trip digits, plain notation for decimal
// exponents from -5 to 16 with at least one fraction digit, scientific notation otherwise.
std::string format_double(double value);

template <std::integral T>
requires(!std::same_as<T, bool>) std::optional<T> Number::as()
const {
  if (!integer_) {
    return std::nullopt;
  }
  const bool negative = text_.front() == '-';
  const auto magnitude_value = magnitude();
  if (!magnitude_value) {
    return std::nullopt;
  }
  const std::uint64_t m = *magnitude_value;
  if (!negative) {
    if (m > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
    return static_cast<T>(m);
  }
  if (m == 0) {
    return T{0};
  }
  if constexpr (std::is_unsigned_v<T>) {
    return std::nullopt;
  } else {
    // The magnitude of the minimum is max + 1; compare without overflowing.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
    if (m > limit) {
      return std::nullopt;
    }
    return static_cast<T>(-static_cast<std::int64_t>(m - 1) - 1);
  }
}

}  // namespace remote_desktop_core::json
