#pragma once

#include <cstdint>
#include <utility>

#include "remote_desktop_core/capture/frame.hpp"
#include "remote_desktop_core/error/core_error.hpp"

namespace remote_desktop_core::capture {

// Captures the primary screen. Used by one task at a time, which may move between worker
// threads after each wait; implementations are not bound to their creating thread.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // May wait for the desktop (up to 200 ms). Errors are of the Capture kind. A frame may say
  // which areas changed since the previous one, or that nothing did (Frame::changed, repeated).
  virtual error::Result<Frame> capture_frame() = 0;
  // Hands the latest frame back, unchanged, once the caller is done with it: the next frame
  // reuses its buffer and copies only what changed. Callers need not; a frame that is not the
  // latest, or a capturer without the means, drops it.
  virtual void give_back(Frame&& frame) { Frame dropped = std::move(frame); }
  // The size of the frames capture_frame gives now. A capturer that follows the screen (X11)
  // changes it with the screen's size; the others keep the size they opened with.
  virtual std::uint32_t capturer_width() const = 0;
  virtual std::uint32_t capturer_height() const = 0;
};

}  // namespace remote_desktop_core::capture
