#pragma once

#include <string>

namespace remote_desktop_core::e2e {

struct PaintOptions {
  std::string display;
  double seconds = 10;
  int fps = 30;
  // A small block of text on a black screen instead of a screen full of text.
  bool sparse = false;
  // One line per drawing: its frame marker and the steady-clock time in nanoseconds at which
  // the server had drawn it.
  std::string log;
};

// The benchmark's moving picture: a text-like screen of which a few lines are rewritten in every
// frame, each frame numbered with the frame marker, paced to `fps` for `seconds`. Returns the
// process's exit status.
int paint(const PaintOptions& options);

}  // namespace remote_desktop_core::e2e
