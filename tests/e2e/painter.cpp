#include "tests/e2e/painter.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "tests/e2e/frame_marker.hpp"
#include "tests/e2e/x_painter.hpp"

namespace remote_desktop_core::e2e {
namespace {

constexpr std::uint32_t PAPER = 0xFFFFFF;
constexpr std::uint32_t INK = 0x202020;
constexpr std::uint32_t BLACK = 0x000000;
constexpr int LINE_HEIGHT = 18;
constexpr int LINES_PER_FRAME = 3;

// Where the text goes: below the marker, the whole screen or a small block.
XPainter::Rect text_area(const XPainter& painter, bool sparse) {
  if (sparse)
    return {200, 200, 480, 270};
  return {0, MARKER_CELL, painter.width(), painter.height() - MARKER_CELL};
}

// One line of glyph-sized strokes in words of 2 to 9 letters, different for every `seed`.
void write_line(XPainter& painter, const XPainter::Rect& area, int line, std::uint32_t seed) {
  const int top = area.y + line * LINE_HEIGHT;
  const XPainter::Rect blank{area.x, top, area.width, LINE_HEIGHT};
  painter.fill(PAPER, {&blank, 1});
  std::minstd_rand random(seed * 7919U + static_cast<std::uint32_t>(line) + 1U);
  std::vector<XPainter::Rect> glyphs;
  int x = area.x + 4;
  while (x < area.x + area.width - 12) {
    const int letters = 2 + static_cast<int>(random() % 8);
    for (int i = 0; i < letters && x < area.x + area.width - 12; ++i) {
      const int width = 3 + static_cast<int>(random() % 5);
      const int height = 7 + static_cast<int>(random() % 5);
      glyphs.push_back({x, top + 14 - height, width, height});
      x += width + 2;
    }
    x += 6;
  }
  painter.fill(INK, glyphs);
}

}  // namespace

int paint(const PaintOptions& options) {
  std::FILE* log = std::fopen(options.log.c_str(), "w");
  if (log == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", options.log.c_str());
    return 1;
  }
  XPainter painter(options.display);
  const XPainter::Rect area = text_area(painter, options.sparse);
  const int lines = area.height / LINE_HEIGHT;
  const XPainter::Rect screen{0, 0, painter.width(), painter.height()};
  painter.fill(options.sparse ? BLACK : PAPER, {&screen, 1});
  for (int line = 0; line < lines; ++line)
    write_line(painter, area, line, 0);
  painter.sync();

  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / options.fps);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
  for (std::uint32_t frame = 1; Clock::now() < end; ++frame) {
    for (int k = 0; k < LINES_PER_FRAME; ++k) {
      const int line = static_cast<int>((frame * 7U + static_cast<std::uint32_t>(k) * 17U) %
                                        static_cast<std::uint32_t>(lines));
      write_line(painter, area, line, frame);
    }
    painter.draw_marker(frame & 0xFFFFU);
    painter.sync();
    const auto drawn =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
    std::fprintf(log, "%u %lld\n", frame & 0xFFFFU, static_cast<long long>(drawn.count()));
    std::this_thread::sleep_until(start + period * frame);
  }
  std::fclose(log);
  return 0;
}

}  // namespace remote_desktop_core::e2e
