#pragma once

#include <cstdlib>

namespace fuzz {

// A broken property must crash the target so that libFuzzer keeps the input.
inline void check(bool condition) {
  if (!condition)
    std::abort();
}

}  // namespace fuzz
