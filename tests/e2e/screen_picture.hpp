#pragma once

// Pictures of a shared screen as tests hold them against what a viewer decoded: RGB pictures
// read from the files viewers write, solid regions, and a screen full of text drawn on an X
// display together with a copy of what it shows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/driver_process.hpp"

#include "tests/e2e/frame_marker.hpp"
#include "tests/e2e/x_painter.hpp"

namespace remote_desktop_core::e2e {

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// Packed RGB, rows from the top.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;

  // The mean colour of the 9 x 9 pixels around (x, y).
  Rgb around(int x, int y) const;
};

std::optional<Picture> read_jpeg(const std::string& path);
// Binary PPM (P6) with a maximum value of 255.
std::optional<Picture> read_ppm(const std::string& path);
bool write_ppm(const Picture& picture, const std::string& path);

// A solid region of a screen and the colour it must show.
struct Region {
  int x;
  int y;
  int width;
  int height;
  std::uint32_t rgb;
};

// Whether every region's centre shows its colour, each channel within `tolerance`.
bool shows(const Picture& picture, const std::vector<Region>& regions, int tolerance);

// The share of the 8 x 8 tiles of `want` whose mean brightness in `seen` is off by more than
// `tolerance` (0 to 255); 1 when the sizes differ. Text fills a tile with a few strokes, so a
// tile's mean tells whether the strokes are there without asking a lossy codec for exact edges.
double tiles_off(const Picture& seen, const Picture& want, int tolerance);

// Peak signal-to-noise ratio of `seen` against `want` over all channels, in dB; 0 when the sizes
// differ.
double psnr(const Picture& seen, const Picture& want);

// What a viewer showed: the last picture it gave, and whether that one matched.
struct SeenPicture {
  bool matched = false;
  std::optional<Picture> last;
};

// Asks `viewer`, a driver that answers "frame PATH AFTER WAIT_MS" with "SEQ WIDTH HEIGHT", for
// each newer picture until one `matches` or `timeout` has passed. The extension of `path` says
// how the viewer writes it: ".ppm" as PPM, anything else as JPEG.
SeenPicture wait_for_picture(DriverProcess& viewer, const std::string& path,
                             const std::function<bool(const Picture&)>& matches,
                             std::chrono::milliseconds timeout);

// A screen full of text: lines of dark glyph-sized strokes on white paper, and the frame marker
// in the top-left corner. Everything drawn on the display is drawn into a copy as well, so that a
// decoded picture can be held against what the screen showed.
class TextScreen {
 public:
  static constexpr int LINE_HEIGHT = 18;

  explicit TextScreen(XPainter& painter);

  int lines() const { return (shown_.height - MARKER_CELL) / LINE_HEIGHT; }

  // Rewrites lines [first, first + count) with words that are different for every `seed`.
  void write(int first, int count, std::uint32_t seed);
  void mark(std::uint32_t marker);
  // Queues the rectangles in colour 0xRRGGBB.
  void fill(std::uint32_t rgb, const std::vector<XPainter::Rect>& rects);

  // Waits until the display shows everything drawn; what it shows.
  const Picture& show();

 private:
  XPainter& painter_;
  Picture shown_;
};

}  // namespace remote_desktop_core::e2e
