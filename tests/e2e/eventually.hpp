#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace remote_desktop_core::e2e {

// Checks `done` until it holds or `timeout` passes; for states that announce no change.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace remote_desktop_core::e2e
