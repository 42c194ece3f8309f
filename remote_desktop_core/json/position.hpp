#pragma once

#include <cstddef>

namespace remote_desktop_core::json {

// A place in a JSON text. `line` counts from 1 and `column` counts bytes from 1 within the line
// (the column of the byte in question). Line 0 means "no position": values built in code or
// converted from another tree carry it, and errors about them print no position.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;

  bool known() const { return line != 0; }

  friend bool operator==(const Position&, const Position&) = default;
};

}  // namespace remote_desktop_core::json
