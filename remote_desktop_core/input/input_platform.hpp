#pragma once

#include <cstdint>
#include <string_view>

#include "remote_desktop_core/error/core_error.hpp"
#include "remote_desktop_core/input/input_event.hpp"
#include "remote_desktop_core/input/key.hpp"

namespace remote_desktop_core::input {

// The platform's synthetic input, one call per platform action, as SystemInputInjector makes
// them. A failed call's error detail is the platform's own text, which the injector puts behind
// its own words. Called under the injector's lock: one call at a time, from any thread.
// Whether a button or key goes down or comes up.
enum class Press { up, down };

class InputPlatform {
 public:
  virtual ~InputPlatform() = default;
  // The pointer to pixel (x, y) of the primary screen; positions outside it land on its edge.
  virtual error::Result<void> move_pointer(std::int32_t x, std::int32_t y) = 0;
  // A button press or release at the pointer's position.
  virtual error::Result<void> button(MouseButton button, Press press) = 0;
  // The vertical wheel by `amount` in the system's unit, 120 per notch, positive away from the
  // user.
  virtual error::Result<void> wheel(std::int32_t amount) = 0;
  virtual error::Result<void> key(Key key, Press press) = 0;
  // Types each character of `text` (UTF-8): a keystroke pressed and released that produces
  // exactly that character.
  virtual error::Result<void> type_text(std::string_view text) = 0;
};

}  // namespace remote_desktop_core::input
