#pragma once

#include <cstdint>
#include <vector>

namespace remote_desktop_core::decode {

// A copy of the viewer's newest decoded picture, taken for the page. `seq` is the frame view's
// counter as read just before the copy: the picture is never older than that number.
struct FrameSnapshot {
  std::vector<std::uint8_t> rgba;
  std::uint64_t timestamp = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t seq = 0;
};

}  // namespace remote_desktop_core::decode
