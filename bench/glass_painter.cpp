// The sharing side's desktop for bench/glass_bench: a window over the whole screen of an X
// display, filled with dense text (DejaVu Sans Mono, black on white), of which one line is
// rewritten `--lines` times a second, and the counter of glass_marker.hpp, advanced `--markers`
// times a second. Every change is one PutImage request followed by a round trip, so a capture
// sees it whole or not at all; the time at which the server had drawn each change goes to the
// log: "VALUE NANOSECONDS" for a counter value, "# line GENERATION NANOSECONDS" for a rewritten
// line (steady clock, as glass_watcher's).
//
//   glass_painter --display :N --log FILE [--markers HZ] [--lines HZ]
//
// Commands on standard input, one a line: "markers HZ", "lines HZ" (0 stops the changes), "quit".
// The end of the input also ends it.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/glass_marker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t PAPER = 0xFFFFFF;
constexpr std::uint32_t INK = 0x000000;
constexpr const char* FONT = "DejaVu Sans Mono 8";

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) {
  stop_requested = 1;
}

struct Options {
  std::string display;
  std::string log;
  double markers = 0;
  double lines = 0;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--display")
      options.display = value;
    else if (name == "--log")
      options.log = value;
    else if (name == "--markers")
      options.markers = std::atof(value);
    else if (name == "--lines")
      options.lines = std::atof(value);
    else
      return std::nullopt;
  }
  if (argc % 2 == 0 || options.display.empty() || options.log.empty())
    return std::nullopt;
  return options;
}

// A steady rate of events; a rate of 0 never fires.
class Ticker {
 public:
  void set_rate(double hz, Clock::time_point now) {
    period_ =
        hz > 0
            ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz))
            : Clock::duration::zero();
    next_ = now + period_;
  }
  bool due(Clock::time_point now) {
    if (period_ == Clock::duration::zero() || now < next_)
      return false;
    next_ += period_;
    // Behind by more than a period (the machine was busy): start again from now.
    if (next_ < now)
      next_ = now + period_;
    return true;
  }
  std::optional<Clock::time_point> next() const {
    if (period_ == Clock::duration::zero())
      return std::nullopt;
    return next_;
  }

 private:
  Clock::duration period_ = Clock::duration::zero();
  Clock::time_point next_;
};

class Desktop {
 public:
  explicit Desktop(const std::string& name) {
    display_ = XOpenDisplay(name.c_str());
    if (display_ == nullptr)
      throw std::runtime_error("cannot open display " + name);
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    Visual* visual = DefaultVisual(display_, screen);
    if (DefaultDepth(display_, screen) != 24 || visual->red_mask != 0xFF0000 ||
        visual->blue_mask != 0xFF)
      throw std::runtime_error("the display is not 24-bit RGB");
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixmap = None;
    attributes.event_mask = ExposureMask | VisibilityChangeMask | StructureNotifyMask;
    window_ =
        XCreateWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width_),
                      static_cast<unsigned>(height_), 0, 24, InputOutput, visual,
                      CWOverrideRedirect | CWBackPixmap | CWEventMask, &attributes);
    gc_ = XCreateGC(display_, window_, 0, nullptr);

    surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
    cairo_ = cairo_create(surface_);
    layout_ = pango_cairo_create_layout(cairo_);
    PangoFontDescription* font = pango_font_description_from_string(FONT);
    pango_layout_set_font_description(layout_, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout_, "Mg", -1);
    int ignored = 0;
    pango_layout_get_pixel_size(layout_, &ignored, &line_height_);

    image_ = XCreateImage(display_, visual, 24, ZPixmap, 0,
                          reinterpret_cast<char*>(cairo_image_surface_get_data(surface_)),
                          static_cast<unsigned>(width_), static_cast<unsigned>(height_), 32,
                          cairo_image_surface_get_stride(surface_));
    if (image_ == nullptr)
      throw std::runtime_error("no image");

    const glass::MarkerGeometry marker(width_);
    marker_bottom_ = marker.origin + marker.height() + marker.cell / 4;
    marker_right_ = marker.origin + marker.width() + marker.cell / 4;
    lines_ = (height_ - 2 * MARGIN) / line_height_;

    fill(0, 0, width_, height_, PAPER);
    for (int line = 0; line < lines_; ++line)
      write_line(line, 0);
    draw_marker(0);

    XMapRaised(display_, window_);
    for (;;) {
      XEvent event;
      XWindowEvent(display_, window_, StructureNotifyMask, &event);
      if (event.type == MapNotify)
        break;
    }
    put(0, 0, width_, height_);
    XSync(display_, False);
  }

  ~Desktop() {
    image_->data = nullptr;  // the surface's
    XDestroyImage(image_);
    g_object_unref(layout_);
    cairo_destroy(cairo_);
    cairo_surface_destroy(surface_);
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  int connection() const { return ConnectionNumber(display_); }

  // Redraws what was exposed and stays above every other window.
  void handle_events() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == Expose) {
        put(event.xexpose.x, event.xexpose.y, event.xexpose.width, event.xexpose.height);
      } else if (event.type == VisibilityNotify &&
                 event.xvisibility.state != VisibilityUnobscured) {
        XRaiseWindow(display_, window_);
        put(0, 0, width_, height_);
      }
    }
    XFlush(display_);
  }

  // The counter's next value, drawn; returns it.
  std::uint32_t advance_marker() {
    marker_value_ = (marker_value_ + 1) % glass::MARKER_VALUES;
    draw_marker(marker_value_);
    const glass::MarkerGeometry marker(width_);
    put(marker.origin, marker.origin, marker.width(), marker.height());
    XSync(display_, False);
    return marker_value_;
  }

  void rewrite_line(std::uint32_t generation) {
    const int line = static_cast<int>((generation * 2654435761U) % static_cast<unsigned>(lines_));
    write_line(line, generation);
    const int top = MARGIN + line * line_height_;
    put(0, top, width_, line_height_);
    XSync(display_, False);
  }

 private:
  static constexpr int MARGIN = 6;

  void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    auto* data = cairo_image_surface_get_data(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    cairo_surface_flush(surface_);
    for (int row = y; row < y + h; ++row) {
      auto* pixels =
          reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
      std::fill(pixels + x, pixels + x + w, rgb);
    }
    cairo_surface_mark_dirty_rectangle(surface_, x, y, w, h);
  }

  void draw_marker(std::uint32_t value) {
    const glass::MarkerGeometry marker(width_);
    for (int column = 0; column < glass::MARKER_BITS; ++column) {
      const bool white = glass::upper_cell_white(value, column);
      const int x = marker.origin + column * marker.cell;
      fill(x, marker.origin, marker.cell, marker.cell, white ? PAPER : INK);
      fill(x, marker.origin + marker.cell, marker.cell, marker.cell, white ? INK : PAPER);
    }
  }

  // Words of 2 to 10 letters, different for every line and generation.
  static std::string words(int line, std::uint32_t generation, std::size_t length) {
    std::uint32_t state =
        static_cast<std::uint32_t>(line) * 2246822519U + generation * 3266489917U + 1U;
    const auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
    };
    std::string text;
    while (text.size() < length) {
      const std::uint32_t letters = 2 + next() % 9;
      for (std::uint32_t i = 0; i < letters; ++i)
        text.push_back(static_cast<char>((i == 0 && next() % 5 == 0 ? 'A' : 'a') + next() % 26));
      text.push_back(next() % 11 == 0 ? ',' : ' ');
      if (text.back() == ',')
        text.push_back(' ');
    }
    return text;
  }

  void write_line(int line, std::uint32_t generation) {
    const int top = MARGIN + line * line_height_;
    const int left = top < marker_bottom_ ? marker_right_ : MARGIN;
    fill(left, top, width_ - left, line_height_, PAPER);
    if (left < width_ - MARGIN) {
      cairo_save(cairo_);
      cairo_rectangle(cairo_, left, top, width_ - MARGIN - left, line_height_);
      cairo_clip(cairo_);
      cairo_set_source_rgb(cairo_, 0, 0, 0);
      cairo_move_to(cairo_, left, top);
      const std::string text = words(line, generation, static_cast<std::size_t>(width_ / 4));
      pango_layout_set_text(layout_, text.c_str(), static_cast<int>(text.size()));
      pango_cairo_show_layout(cairo_, layout_);
      cairo_restore(cairo_);
      cairo_surface_flush(surface_);
    }
  }

  void put(int x, int y, int w, int h) {
    cairo_surface_flush(surface_);
    XPutImage(display_, window_, gc_, image_, x, y, x, y, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cairo_ = nullptr;
  PangoLayout* layout_ = nullptr;
  XImage* image_ = nullptr;
  int line_height_ = 0;
  int lines_ = 0;
  int marker_bottom_ = 0;
  int marker_right_ = 0;
  std::uint32_t marker_value_ = 0;
};

// One command line of standard input; false at its end or on "quit".
bool obey(const std::string& line, Ticker& markers, Ticker& lines) {
  char name[32] = {};
  double hz = 0;
  if (line == "quit")
    return false;
  if (std::sscanf(line.c_str(), "%31s %lf", name, &hz) == 2) {
    if (std::strcmp(name, "markers") == 0)
      markers.set_rate(hz, Clock::now());
    else if (std::strcmp(name, "lines") == 0)
      lines.set_rate(hz, Clock::now());
  }
  return true;
}

int run(const Options& options) {
  std::FILE* log = std::fopen(options.log.c_str(), "w");
  if (log == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", options.log.c_str());
    return 1;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> log_owner(log, &std::fclose);
  Desktop desktop(options.display);
  std::printf("ready\n");
  std::fflush(stdout);

  Ticker markers;
  Ticker lines;
  markers.set_rate(options.markers, Clock::now());
  lines.set_rate(options.lines, Clock::now());
  std::uint32_t line_generation = 0;
  std::string input;
  bool running = true;
  while (running && stop_requested == 0) {
    const Clock::time_point now = Clock::now();
    if (markers.due(now)) {
      const std::uint32_t value = desktop.advance_marker();
      const auto drawn =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
      std::fprintf(log, "%u %lld\n", value, static_cast<long long>(drawn.count()));
      std::fflush(log);
      continue;
    }
    if (lines.due(now)) {
      desktop.rewrite_line(++line_generation);
      const auto drawn =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
      std::fprintf(log, "# line %u %lld\n", line_generation, static_cast<long long>(drawn.count()));
      continue;
    }
    std::optional<Clock::time_point> wake = markers.next();
    if (const auto line_wake = lines.next(); line_wake && (!wake || *line_wake < *wake))
      wake = line_wake;
    timespec timeout{1, 0};
    if (wake) {
      const auto left = std::max(*wake - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timeout = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {desktop.connection(), POLLIN, 0}};
    if (ppoll(fds, 2, &timeout, nullptr) < 0)
      continue;
    if (fds[0].revents != 0) {
      char buffer[256];
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) {
        running = false;
      } else {
        input.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; running && (end = input.find('\n')) != std::string::npos;) {
          running = obey(input.substr(0, end), markers, lines);
          input.erase(0, end + 1);
        }
      }
    }
    desktop.handle_events();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: glass_painter --display :N --log FILE [--markers HZ] [--lines HZ]\n");
    return 2;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "glass_painter: %s\n", e.what());
    return 1;
  }
}
