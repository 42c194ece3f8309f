#include "tests/e2e/x_painter.hpp"

#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "tests/e2e/frame_marker.hpp"

namespace remote_desktop_core::e2e {

XPainter::XPainter(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (display_ == nullptr)
    throw std::runtime_error("cannot open display " + display);
  const int screen = DefaultScreen(display_);
  width_ = DisplayWidth(display_, screen);
  height_ = DisplayHeight(display_, screen);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display_, screen);
  attributes.event_mask = StructureNotifyMask;
  window_ =
      XCreateWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width_),
                    static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  XMapRaised(display_, window_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  XEvent event;
  while (!XCheckTypedWindowEvent(display_, window_, MapNotify, &event)) {
    if (std::chrono::steady_clock::now() > deadline) {
      XCloseDisplay(display_);
      throw std::runtime_error("painter window was not mapped on " + display);
    }
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    poll(&fd, 1, 50);
  }
  gc_ = XCreateGC(display_, window_, 0, nullptr);
}

XPainter::~XPainter() {
  XFreeGC(display_, static_cast<GC>(gc_));
  XDestroyWindow(display_, window_);
  XSync(display_, False);
  XCloseDisplay(display_);
}

void XPainter::fill(std::uint32_t rgb, std::span<const Rect> rects) {
  std::vector<XRectangle> shapes;
  shapes.reserve(rects.size());
  for (const Rect& r : rects) {
    shapes.push_back(XRectangle{static_cast<short>(r.x), static_cast<short>(r.y),
                                static_cast<unsigned short>(r.width),
                                static_cast<unsigned short>(r.height)});
  }
  XSetForeground(display_, static_cast<GC>(gc_), rgb);
  XFillRectangles(display_, window_, static_cast<GC>(gc_), shapes.data(),
                  static_cast<int>(shapes.size()));
}

void XPainter::draw_marker(std::uint32_t marker) {
  std::vector<Rect> white;
  std::vector<Rect> black;
  for (int cell = 0; cell < 2 * MARKER_BITS; ++cell) {
    const Rect r{cell * MARKER_CELL, 0, MARKER_CELL, MARKER_CELL};
    (marker_cell_white(marker, cell) ? white : black).push_back(r);
  }
  fill(0xFFFFFF, white);
  fill(0x000000, black);
}

void XPainter::sync() {
  XSync(display_, False);
}

}  // namespace remote_desktop_core::e2e
