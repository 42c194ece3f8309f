// Reads the frame marker (tests/e2e/frame_marker.hpp) of the picture that the program's remote
// view shows, straight from the X server, about once a millisecond, and writes one line per new
// marker: the marker and the steady-clock time in nanoseconds at which it was read. The view's
// canvas is found the way the style sheet places it: below the toolbar, the frame scaled to fit
// the rest of the window, centred, never enlarged. For bench/viewer_bench.
//
//   window_marker_watch DISPLAY X Y WIDTH HEIGHT FRAME_WIDTH FRAME_HEIGHT SECONDS LOG
//   window_marker_watch pixel DISPLAY X Y        prints the pixel's colour as RRGGBB
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/frame_marker.hpp"

namespace {

using remote_desktop_core::e2e::MARKER_BITS;
using remote_desktop_core::e2e::MARKER_CELL;

constexpr unsigned long TOOLBAR = 0x16213E;
constexpr unsigned long TOOLBAR_LINE = 0x333333;

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using Image = std::unique_ptr<XImage, ImageDestroyer>;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int pixel(const char* name, int x, int y) {
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name));
  if (!display)
    return 1;
  const Image image(
      XGetImage(display.get(), DefaultRootWindow(display.get()), x, y, 1, 1, AllPlanes, ZPixmap));
  if (!image)
    return 1;
  std::printf("%06lX\n", XGetPixel(image.get(), 0, 0) & 0xFFFFFF);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "pixel")
    return pixel(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc != 10) {
    std::fprintf(stderr,
                 "usage: window_marker_watch DISPLAY X Y WIDTH HEIGHT FRAME_WIDTH "
                 "FRAME_HEIGHT SECONDS LOG\n");
    return 2;
  }
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(argv[1]));
  if (!display)
    return 1;
  const int wx = std::atoi(argv[2]), wy = std::atoi(argv[3]);
  const int ww = std::atoi(argv[4]), wh = std::atoi(argv[5]);
  const double fw = std::atof(argv[6]), fh = std::atof(argv[7]);
  const double seconds = std::atof(argv[8]);
  std::FILE* log = std::fopen(argv[9], "w");
  if (log == nullptr)
    return 1;
  const Window root = DefaultRootWindow(display.get());

  // The container begins below the toolbar and its line.
  int top = -1;
  {
    const Image column(XGetImage(display.get(), root, wx + 2, wy, 1, wh, AllPlanes, ZPixmap));
    bool bar = false;
    for (int y = 0; y < wh && top < 0; ++y) {
      const unsigned long p = XGetPixel(column.get(), 0, y) & 0xFFFFFF;
      if (p == TOOLBAR || (bar && p == TOOLBAR_LINE)) {
        bar = true;
      } else if (bar) {
        top = y;
      }
    }
  }
  if (top < 0) {
    std::fprintf(stderr, "no toolbar in the window\n");
    return 1;
  }
  const double box_w = ww, box_h = wh - top;
  const double scale = std::min({box_w / fw, box_h / fh, 1.0});
  const double left = wx + (box_w - fw * scale) / 2;
  const double canvas_top = wy + top + (box_h - fh * scale) / 2;
  const int band_x = static_cast<int>(std::floor(left));
  const int band_w = static_cast<int>(std::ceil(2 * MARKER_BITS * MARKER_CELL * scale)) + 2;
  const int band_y = static_cast<int>(std::lround(canvas_top + MARKER_CELL / 2 * scale - 0.5));

  const long long end = now_ns() + static_cast<long long>(seconds * 1e9);
  std::optional<unsigned> last;
  long long reads = 0, unreadable = 0;
  while (now_ns() < end) {
    const Image band(XGetImage(display.get(), root, band_x, band_y, band_w, 1, AllPlanes, ZPixmap));
    const long long at = now_ns();
    ++reads;
    const auto white = [&](int cell) {
      const double centre = left + (cell * MARKER_CELL + MARKER_CELL / 2) * scale - band_x;
      const int x = std::clamp(static_cast<int>(centre), 0, band_w - 1);
      return ((XGetPixel(band.get(), x, 0) >> 8) & 0xFF) >= 128;  // green
    };
    unsigned marker = 0;
    bool readable = true;
    for (int bit = 0; bit < MARKER_BITS && readable; ++bit) {
      const bool set = white(bit);
      readable = set != white(bit + MARKER_BITS);
      marker = marker << 1 | (set ? 1U : 0U);
    }
    if (!readable) {
      ++unreadable;
    } else if (!last || *last != marker) {
      last = marker;
      std::fprintf(log, "%u %lld\n", marker, at);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fclose(log);
  std::fprintf(stderr, "scale %.4f, %lld reads, %lld without a marker\n", scale, reads, unreadable);
  return 0;
}
