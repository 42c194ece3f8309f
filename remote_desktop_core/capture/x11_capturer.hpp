#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "remote_desktop_core/capture/screen_capturer.hpp"

namespace remote_desktop_core::capture {

struct X11CaptureOptions {
  std::string display;  // empty: the DISPLAY environment variable
  // How long capture_frame waits for the screen to change before it answers with the last frame.
  std::chrono::milliseconds frame_timeout{200};
  // The server reports the whole screen as changed when the capturer opens, so the first call
  // copies at once, as desktop duplication hands out a first image. False disregards that report:
  // for tests of the answer that comes before any copy.
  bool copy_at_open = true;
};

// Opens a capturer of the primary screen of an X server, through the shared-memory extension
// (MIT-SHM).
//
// The X counterpart of desktop duplication: the DAMAGE extension tells when and where the screen
// changed since the last copy. capture_frame waits up to frame_timeout for a change and then reads
// only the rows that changed; the frame lists the changed areas (Frame::changed). A wait that
// runs out, or a change beyond the primary screen, answers with a repeated frame (no pixels, a
// new timestamp), or with "кадр ещё не готов" when nothing was copied yet. Frames are whole Bgra
// pictures (alpha 255) with the image's real row stride: the buffer of a frame given back is
// brought up to date in the changed rows, without one the whole picture is copied into a new
// buffer. The capturer follows the primary screen: when RandR reports a resized screen or a new
// monitor layout, the next frame is a whole copy of the new area at its new size
// (capturer_width and capturer_height with it). The pointer is not part of the image.
//
// The capturer owns its X connection and is used by whichever thread calls it, one call at a
// time. Its shared-memory segment is readable by this user only and is removed as soon as the
// server has attached it.
error::Result<std::unique_ptr<ScreenCapturer>> open_x11_capture(
    const X11CaptureOptions& options = {});

}  // namespace remote_desktop_core::capture
