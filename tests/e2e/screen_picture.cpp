#include "tests/e2e/screen_picture.hpp"

#include <turbojpeg.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace remote_desktop_core::e2e {

Rgb Picture::around(int x, int y) const {
  Rgb sum;
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      const std::size_t at = (static_cast<std::size_t>(y + dy) * width + (x + dx)) * 3;
      sum.r += rgb[at];
      sum.g += rgb[at + 1];
      sum.b += rgb[at + 2];
    }
  }
  return {sum.r / 81, sum.g / 81, sum.b / 81};
}

std::optional<Picture> read_jpeg(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  tjhandle handle = tjInitDecompress();
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  std::optional<Picture> picture;
  if (tjDecompressHeader3(handle, file.data(), file.size(), &width, &height, &subsampling,
                          &colourspace) == 0) {
    Picture p{width, height, std::vector<unsigned char>(std::size_t(width) * height * 3)};
    if (tjDecompress2(handle, file.data(), file.size(), p.rgb.data(), width, 0, height, TJPF_RGB,
                      0) == 0)
      picture = std::move(p);
  }
  tjDestroy(handle);
  return picture;
}

std::optional<Picture> read_ppm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  Picture p;
  int maximum = 0;
  if (!(in >> magic >> p.width >> p.height >> maximum) || magic != "P6" || maximum != 255 ||
      p.width <= 0 || p.height <= 0)
    return std::nullopt;
  in.get();  // the one white-space character before the pixels
  p.rgb.resize(std::size_t(p.width) * p.height * 3);
  if (!in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size())))
    return std::nullopt;
  return p;
}

bool write_ppm(const Picture& picture, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6 " << picture.width << " " << picture.height << " 255\n";
  out.write(reinterpret_cast<const char*>(picture.rgb.data()),
            static_cast<std::streamsize>(picture.rgb.size()));
  return static_cast<bool>(out);
}

bool shows(const Picture& picture, const std::vector<Region>& regions, int tolerance) {
  for (const Region& region : regions) {
    const Rgb seen = picture.around(region.x + region.width / 2, region.y + region.height / 2);
    const Rgb want{static_cast<int>(region.rgb >> 16), static_cast<int>((region.rgb >> 8) & 0xFF),
                   static_cast<int>(region.rgb & 0xFF)};
    if (std::abs(seen.r - want.r) > tolerance || std::abs(seen.g - want.g) > tolerance ||
        std::abs(seen.b - want.b) > tolerance)
      return false;
  }
  return true;
}

double tiles_off(const Picture& seen, const Picture& want, int tolerance) {
  if (seen.width != want.width || seen.height != want.height)
    return 1;
  constexpr int TILE = 8;
  const auto tile_sum = [](const Picture& p, int tx, int ty) {
    int sum = 0;
    for (int y = ty * TILE; y < (ty + 1) * TILE; ++y) {
      const unsigned char* row = &p.rgb[(std::size_t(y) * p.width + tx * TILE) * 3];
      for (int i = 0; i < TILE * 3; ++i)
        sum += row[i];
    }
    return sum;
  };
  int off = 0;
  const int columns = want.width / TILE;
  const int rows = want.height / TILE;
  for (int ty = 0; ty < rows; ++ty) {
    for (int tx = 0; tx < columns; ++tx) {
      const int difference = std::abs(tile_sum(seen, tx, ty) - tile_sum(want, tx, ty));
      if (difference > tolerance * TILE * TILE * 3)
        ++off;
    }
  }
  return static_cast<double>(off) / (columns * rows);
}

double psnr(const Picture& seen, const Picture& want) {
  if (seen.width != want.width || seen.height != want.height || seen.rgb.empty())
    return 0;
  double sum = 0;
  for (std::size_t i = 0; i < seen.rgb.size(); ++i) {
    const double d = double(seen.rgb[i]) - double(want.rgb[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(seen.rgb.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

SeenPicture wait_for_picture(DriverProcess& viewer, const std::string& path,
                             const std::function<bool(const Picture&)>& matches,
                             std::chrono::milliseconds timeout) {
  const bool ppm = path.ends_with(".ppm");
  SeenPicture seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t after = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const DriverProcess::Reply reply =
        viewer.call("frame " + path + " " + std::to_string(after) + " 2000");
    if (!reply.ok)
      continue;
    std::istringstream in(reply.text);
    in >> after;
    seen.last = ppm ? read_ppm(path) : read_jpeg(path);
    if (seen.last && matches(*seen.last)) {
      seen.matched = true;
      return seen;
    }
  }
  return seen;
}

namespace {
constexpr std::uint32_t PAPER = 0xFFFFFF;
constexpr std::uint32_t INK = 0x202020;
}  // namespace

TextScreen::TextScreen(XPainter& painter)
    : painter_(painter),
      shown_{painter.width(), painter.height(),
             std::vector<unsigned char>(std::size_t(painter.width()) * painter.height() * 3)} {
  const XPainter::Rect screen{0, 0, shown_.width, shown_.height};
  fill(PAPER, {screen});
}

void TextScreen::write(int first, int count, std::uint32_t seed) {
  for (int line = first; line < first + count; ++line) {
    const int top = MARKER_CELL + line * LINE_HEIGHT;
    fill(PAPER, {{0, top, shown_.width, LINE_HEIGHT}});
    std::minstd_rand random(seed * 7919U + static_cast<std::uint32_t>(line) + 1U);
    std::vector<XPainter::Rect> glyphs;
    for (int x = 4; x < shown_.width - 12; x += 6) {
      const int letters = 2 + static_cast<int>(random() % 8);
      for (int i = 0; i < letters && x < shown_.width - 12; ++i) {
        const int width = 3 + static_cast<int>(random() % 5);
        const int height = 7 + static_cast<int>(random() % 5);
        glyphs.push_back({x, top + 14 - height, width, height});
        x += width + 2;
      }
    }
    fill(INK, glyphs);
  }
}

void TextScreen::mark(std::uint32_t marker) {
  for (int cell = 0; cell < 2 * MARKER_BITS; ++cell) {
    fill(marker_cell_white(marker, cell) ? 0xFFFFFF : 0x000000,
         {{cell * MARKER_CELL, 0, MARKER_CELL, MARKER_CELL}});
  }
}

const Picture& TextScreen::show() {
  painter_.sync();
  return shown_;
}

void TextScreen::fill(std::uint32_t rgb, const std::vector<XPainter::Rect>& rects) {
  painter_.fill(rgb, rects);
  for (const XPainter::Rect& r : rects) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        unsigned char* pixel = &shown_.rgb[(std::size_t(y) * shown_.width + x) * 3];
        pixel[0] = static_cast<unsigned char>(rgb >> 16);
        pixel[1] = static_cast<unsigned char>(rgb >> 8);
        pixel[2] = static_cast<unsigned char>(rgb);
      }
    }
  }
}

}  // namespace remote_desktop_core::e2e
