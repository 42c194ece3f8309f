#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// XKBlib's own declarations; the X headers stay out of headers (their macros break others).
struct _XkbDesc;
struct _XkbStateRec;

namespace remote_desktop_core::input {

// How to type one keysym on an X keyboard as it is at this moment, so that the key press
// reports exactly that keysym whatever the keyboard's state: which key, and what changes around
// it. The key press carries the state in force while it is made, so changing the state around
// it reaches every client exactly, without a race.
//
// The level is chosen explicitly: Shift is pressed for it or let go (the injector's own Shift
// key, pressed for the event's modifiers, is released around the key and pressed again after);
// the other level modifiers (AltGr's, Num Lock's) are locked or unlocked for the keystroke; Caps
// Lock is always off for it, since Xlib turns a keysym to upper case under Caps Lock whatever the
// level. A keysym of another layout group is typed with that group locked for the keystroke.
// Control, Alt and Super stay as they are: the event's own Ctrl+C must still reach the program as
// Ctrl+C.
struct XkbKeystroke {
  std::uint8_t key = 0;
  // The locked group while the key goes down, when it differs from the one locked now, and the
  // one to lock again after it.
  std::optional<int> locked_group;
  int previous_locked_group = 0;
  // Locked modifiers changed for the keystroke, their values meanwhile and afterwards.
  unsigned lock_mask = 0;
  unsigned lock_values = 0;
  unsigned previous_lock_values = 0;
  // Latched modifiers cleared: the keystroke would use the latch up anyway.
  unsigned unlatch = 0;
  // Held keys of the injector's own let go around the key and pressed again after it.
  std::vector<std::uint8_t> release;
  // A key that sets Shift, pressed around the key; 0 for none.
  std::uint8_t shift = 0;
};

// The cheapest keystroke that types `keysym`: in the active group before any other, with the
// fewest state changes, at the lowest level. `held` are the keys the injector holds down (only
// their modifiers may be let go), `shift_key` a key that sets Shift (0: none, Shift is locked
// instead). Modifier keys are never used to type. Nothing when no key of the map has the keysym
// at a level that these changes reach.
std::optional<XkbKeystroke> plan_keystroke(const _XkbDesc& xkb, const _XkbStateRec& state,
                                           unsigned long keysym, std::span<const std::uint8_t> held,
                                           std::uint8_t shift_key);

}  // namespace remote_desktop_core::input
