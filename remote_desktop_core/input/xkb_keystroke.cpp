#include "remote_desktop_core/input/xkb_keystroke.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <bit>

namespace remote_desktop_core::input {
namespace {

// The modifiers a keystroke may switch on or off to reach a level: Shift and the modifiers that
// standard maps give Num Lock, Level 5 and AltGr (Level 3). Caps Lock may only go off.
constexpr unsigned LEVEL_MODIFIERS = ShiftMask | Mod2Mask | Mod3Mask | Mod5Mask;
constexpr unsigned ADJUSTABLE = LEVEL_MODIFIERS | LockMask;

// The group of `key` that the keyboard's effective group `group` selects, by the key's own rule
// for groups it does not have.
int key_group(const XkbDescRec& xkb, unsigned key, int group) {
  const int groups = XkbKeyNumGroups(&xkb, key);
  if (group < groups)
    return group;
  const unsigned info = XkbKeyGroupInfo(&xkb, key);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange:
      return groups - 1;
    case XkbRedirectIntoRange: {
      const int redirected = XkbOutOfRangeGroupNumber(info);
      return redirected < groups ? redirected : 0;
    }
    default:
      return group % groups;
  }
}

struct Candidate {
  XkbKeystroke keystroke;
  int cost = 0;
};

class Planner {
 public:
  Planner(const XkbDescRec& xkb, const XkbStateRec& state, std::span<const std::uint8_t> held,
          std::uint8_t shift_key)
      : xkb_(xkb), state_(state), held_(held), shift_key_(shift_key) {
    for (const std::uint8_t key : held_)
      held_modifiers_ |= modmap(key);
    for (unsigned key = xkb.min_key_code; key <= xkb.max_key_code; ++key)
      groups_ = std::max(groups_, static_cast<int>(XkbKeyNumGroups(&xkb, key)));
  }

  std::optional<XkbKeystroke> plan(KeySym keysym) {
    std::optional<Candidate> best;
    for (int group = 0; group < groups_; ++group) {
      for (unsigned key = xkb_.min_key_code; key <= xkb_.max_key_code; ++key) {
        if (modmap(key) != 0 || XkbKeyNumGroups(&xkb_, key) == 0)
          continue;
        consider_key(key, group, keysym, best);
      }
    }
    if (!best)
      return std::nullopt;
    return std::move(best->keystroke);
  }

 private:
  unsigned modmap(unsigned key) const { return xkb_.map->modmap ? xkb_.map->modmap[key] : 0; }

  void consider_key(unsigned key, int group, KeySym keysym, std::optional<Candidate>& best) {
    const int own_group = key_group(xkb_, key, group);
    const XkbKeyTypeRec* type = XkbKeyKeyType(&xkb_, key, own_group);
    for (int level = 0; level < type->num_levels; ++level) {
      if (XkbKeySymEntry(&xkb_, key, level, own_group) != keysym)
        continue;
      // The modifier sets that select this level; level 0 is also what no entry selects.
      if (level == 0)
        consider(key, group, level, type->mods.mask, 0, keysym, best);
      for (int i = 0; i < type->map_count; ++i) {
        const XkbKTMapEntryRec& entry = type->map[i];
        if (entry.active && entry.level == level)
          consider(key, group, level, type->mods.mask, entry.mods.mask, keysym, best);
      }
    }
  }

  // The keystroke of `key` in `group` with exactly `wanted` of the type's modifiers `relevant`
  // in force, if the changes that needs are allowed and the key then really gives `keysym`.
  void consider(unsigned key, int group, int level, unsigned relevant, unsigned wanted,
                KeySym keysym, std::optional<Candidate>& best) {
    if ((wanted & ~LEVEL_MODIFIERS) != 0)
      return;
    XkbKeystroke k;
    k.key = static_cast<std::uint8_t>(key);
    unsigned base = state_.base_mods;
    unsigned latched = state_.latched_mods;
    unsigned locked = state_.locked_mods;
    const unsigned unwanted = ((relevant & ~wanted) | LockMask) & ADJUSTABLE;
    const unsigned off = unwanted & (base | latched | locked);
    if ((off & base & ~held_modifiers_) != 0)
      return;  // held down by a key that is not ours
    if ((off & base) != 0) {
      for (const std::uint8_t own : held_) {
        if ((modmap(own) & off) != 0) {
          k.release.push_back(own);
          base &= ~modmap(own);
        }
      }
    }
    k.unlatch = off & latched;
    latched &= ~off;
    k.lock_mask = off & locked;
    locked &= ~off;
    const unsigned on = wanted & ~(base | latched | locked);
    if ((on & ShiftMask) != 0 && shift_key_ != 0) {
      k.shift = shift_key_;
      base |= ShiftMask;
    }
    const unsigned lock_on = on & ~base;
    k.lock_mask |= lock_on;
    locked |= lock_on;
    k.lock_values = locked & k.lock_mask;
    k.previous_lock_values = state_.locked_mods & k.lock_mask;

    if (group != state_.group) {
      const int offset = state_.base_group + state_.latched_group;
      k.locked_group = ((group - offset) % groups_ + groups_) % groups_;
      k.previous_locked_group = state_.locked_group;
    }
    // The key as the X server will read it, in the state these changes make.
    KeySym typed = NoSymbol;
    unsigned consumed = 0;
    const unsigned mods = base | latched | locked;
    if (!XkbTranslateKeyCode(const_cast<XkbDescPtr>(&xkb_), static_cast<KeyCode>(key),
                             XkbBuildCoreState(mods, group), &consumed, &typed) ||
        typed != keysym || (mods & LockMask) != 0) {
      return;
    }
    const int changes = std::popcount(k.lock_mask | k.unlatch) +
                        static_cast<int>(k.release.size()) + (k.shift != 0 ? 1 : 0);
    const int cost = (k.locked_group ? 1000 : 0) + changes * 10 + level;
    if (!best || cost < best->cost)
      best = Candidate{std::move(k), cost};
  }

  const XkbDescRec& xkb_;
  const XkbStateRec& state_;
  std::span<const std::uint8_t> held_;
  std::uint8_t shift_key_;
  unsigned held_modifiers_ = 0;
  int groups_ = 1;
};

}  // namespace

std::optional<XkbKeystroke> plan_keystroke(const _XkbDesc& xkb, const _XkbStateRec& state,
                                           unsigned long keysym, std::span<const std::uint8_t> held,
                                           std::uint8_t shift_key) {
  return Planner(xkb, state, held, shift_key).plan(keysym);
}

}  // namespace remote_desktop_core::input
