#pragma once

#include <nlohmann/json.hpp>

#include "remote_desktop_core/json/value.hpp"

namespace remote_desktop_core::json {

// The tree as serde_json's own value type would hold it: each key once, a repeated key's last
// value winning, members sorted by key (nlohmann::json's map); integers as signed when
// negative and unsigned otherwise, as doubles when they fit neither 64-bit type; fractional
// numbers as doubles. A number beyond a double's range becomes null, as serde_json writes a
// non-finite double; a writer that must not change what it carries refuses one first
// (check_number_range).
nlohmann::json to_nlohmann(const Value& value);

// The other way, without positions: members in the map's order; floats through
// Number::from_double (NaN and infinities become null, as serde_json writes them); binary and
// discarded values become null.
Value from_nlohmann(const nlohmann::json& value);

}  // namespace remote_desktop_core::json
