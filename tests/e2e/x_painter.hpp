#pragma once

#include <cstdint>
#include <span>
#include <string>

typedef struct _XDisplay Display;

namespace remote_desktop_core::e2e {

// A window covering the whole screen of a named X display, on a connection of its own, that
// shows what a test or the benchmark draws. Override-redirect and raised, so nothing else covers
// it. For one thread. Throws std::runtime_error when the display cannot be used.
class XPainter {
 public:
  struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  explicit XPainter(const std::string& display);
  ~XPainter();
  XPainter(const XPainter&) = delete;
  XPainter& operator=(const XPainter&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // Queues the rectangles in colour 0xRRGGBB; sync() makes them visible.
  void fill(std::uint32_t rgb, std::span<const Rect> rects);
  // Queues the frame marker in the top-left corner.
  void draw_marker(std::uint32_t marker);
  // Waits until the server has drawn everything queued.
  void sync();

 private:
  Display* display_ = nullptr;
  unsigned long window_ = 0;
  void* gc_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace remote_desktop_core::e2e
