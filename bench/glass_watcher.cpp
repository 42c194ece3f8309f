// What the viewing side's person sees, for bench/glass_bench: the viewer's window on an X display,
// read through X shared memory.
//
//   glass_watcher look --display :N --window ID
//     One picture of the window, as a binary PPM on standard output.
//   glass_watcher watch --display :N --window ID --screen WxH --log FILE [--period-us US]
//     Reads the counter of glass_marker.hpp out of the sharing screen of size WxH as the window
//     shows it, every US microseconds (2000 unless given), and logs every value that differs from
//     the one read before as "VALUE NANOSECONDS" (steady clock, as glass_painter's). Until "quit"
//     or the end of standard input.
//
// Where the window shows the sharing screen is found from the window itself: below the remote
// view's toolbar, the bounding box of the white paper of the sharing screen's desktop.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench/glass_marker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The page's toolbar and its bottom border (ui/assets/app.css).
constexpr std::uint32_t TOOLBAR = 0x16213E;
constexpr std::uint32_t TOOLBAR_BORDER = 0x333333;

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) {
  stop_requested = 1;
}

// A window that goes while it is read fails the request; the grab reports it instead of Xlib's
// default handler ending the process.
int ignore_error(Display*, XErrorEvent*) {
  return 0;
}

struct Options {
  std::string mode;
  std::string display;
  Window window = 0;
  int screen_width = 0;
  int screen_height = 0;
  std::string log;
  long period_us = 2000;
};

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2)
    return std::nullopt;
  Options options;
  options.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--display")
      options.display = value;
    else if (name == "--window")
      options.window = std::strtoul(value, nullptr, 0);
    else if (name == "--screen")
      std::sscanf(value, "%dx%d", &options.screen_width, &options.screen_height);
    else if (name == "--log")
      options.log = value;
    else if (name == "--period-us")
      options.period_us = std::atol(value);
    else
      return std::nullopt;
  }
  if (argc % 2 != 0 || options.display.empty() || options.window == 0)
    return std::nullopt;
  if (options.mode == "watch" &&
      (options.log.empty() || options.screen_width <= 0 || options.screen_height <= 0))
    return std::nullopt;
  if (options.mode != "watch" && options.mode != "look")
    return std::nullopt;
  return options;
}

// A window's pixels through one shared-memory segment as large as the window: the whole window
// or any rectangle of it.
class WindowGrabber {
 public:
  WindowGrabber(const std::string& name, Window window) : window_(window) {
    display_ = XOpenDisplay(name.c_str());
    if (display_ == nullptr)
      throw std::runtime_error("cannot open display " + name);
    if (!XShmQueryExtension(display_))
      throw std::runtime_error("no MIT-SHM on " + name);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window_, &attributes) == 0)
      throw std::runtime_error("no such window");
    width_ = attributes.width;
    height_ = attributes.height;
    visual_ = attributes.visual;
    depth_ = attributes.depth;
    const std::size_t size = static_cast<std::size_t>(width_) * height_ * 4;
    shm_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shm_.shmid < 0)
      throw std::runtime_error("shmget failed");
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // Removed now: the segment lives until both sides have detached.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1))
      throw std::runtime_error("shmat failed");
    shm_.readOnly = False;
    if (!XShmAttach(display_, &shm_))
      throw std::runtime_error("XShmAttach failed");
    XSync(display_, False);
  }

  ~WindowGrabber() {
    XShmDetach(display_, &shm_);
    XSync(display_, False);
    shmdt(shm_.shmaddr);
    XCloseDisplay(display_);
  }

  WindowGrabber(const WindowGrabber&) = delete;
  WindowGrabber& operator=(const WindowGrabber&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // The rectangle's pixels (0xRRGGBB, row after row), valid until the next grab; false when the
  // server refused (the window is gone).
  bool grab(int x, int y, int w, int h) {
    XImage* image =
        XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, shm_.shmaddr,
                        &shm_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (image == nullptr)
      return false;
    const bool ok = XShmGetImage(display_, window_, image, x, y, AllPlanes) != 0;
    stride_ = image->bytes_per_line / 4;
    image->data = nullptr;
    XDestroyImage(image);
    grabbed_x_ = x;
    grabbed_y_ = y;
    grabbed_w_ = w;
    grabbed_h_ = h;
    return ok;
  }

  // A pixel of the last grab, in window coordinates.
  std::uint32_t at(int x, int y) const {
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(shm_.shmaddr);
    x = std::clamp(x - grabbed_x_, 0, grabbed_w_ - 1);
    y = std::clamp(y - grabbed_y_, 0, grabbed_h_ - 1);
    return pixels[static_cast<std::size_t>(y) * stride_ + x] & 0xFFFFFF;
  }

 private:
  Display* display_ = nullptr;
  Window window_;
  int width_ = 0;
  int height_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  XShmSegmentInfo shm_{};
  int stride_ = 0;
  int grabbed_x_ = 0;
  int grabbed_y_ = 0;
  int grabbed_w_ = 1;
  int grabbed_h_ = 1;
};

int look(const Options& options) {
  WindowGrabber grabber(options.display, options.window);
  if (!grabber.grab(0, 0, grabber.width(), grabber.height()))
    return 1;
  std::printf("P6\n%d %d\n255\n", grabber.width(), grabber.height());
  std::string row(static_cast<std::size_t>(grabber.width()) * 3, '\0');
  for (int y = 0; y < grabber.height(); ++y) {
    for (int x = 0; x < grabber.width(); ++x) {
      const std::uint32_t pixel = grabber.at(x, y);
      row[static_cast<std::size_t>(x) * 3] = static_cast<char>(pixel >> 16);
      row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<char>(pixel >> 8);
      row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<char>(pixel);
    }
    std::fwrite(row.data(), 1, row.size(), stdout);
  }
  return 0;
}

// Where the window shows the sharing screen: window coordinates of its top-left corner and its
// scale.
struct Placement {
  double left = 0;
  double top = 0;
  double scale = 0;
};

int brightness(std::uint32_t pixel) {
  return static_cast<int>(((pixel >> 16) & 0xFF) + 2 * ((pixel >> 8) & 0xFF) + (pixel & 0xFF)) / 4;
}

bool paper(std::uint32_t pixel) {
  return ((pixel >> 16) & 0xFF) > 200 && ((pixel >> 8) & 0xFF) > 200 && (pixel & 0xFF) > 200;
}

// From a grab of the whole window: below the toolbar, the bounding box of the paper, at the
// sharing screen's aspect ratio. Nothing while the window shows no remote view with a picture.
std::optional<Placement> place(const WindowGrabber& g, int screen_width, int screen_height) {
  if (g.at(4, 20) != TOOLBAR)
    return std::nullopt;
  int top = 20;
  while (top < g.height() && (g.at(4, top) == TOOLBAR || g.at(4, top) == TOOLBAR_BORDER))
    ++top;
  int left = g.width(), right = -1, upper = g.height(), lower = -1;
  for (int y = top; y < g.height(); ++y) {
    for (int x = 0; x < g.width(); ++x) {
      if (paper(g.at(x, y))) {
        left = std::min(left, x);
        right = std::max(right, x);
        upper = std::min(upper, y);
        lower = std::max(lower, y);
      }
    }
  }
  if (right < left || lower < upper)
    return std::nullopt;
  // The edge pixels blend with the black around the picture and may not count as paper.
  const double width = right - left + 1, height = lower - upper + 1;
  const double scale = width / screen_width;
  if (std::abs(height - screen_height * scale) > 3 || width < 100)
    return std::nullopt;
  return Placement{static_cast<double>(left), static_cast<double>(upper), scale};
}

// The counter shown, or nothing for a picture that carries none (or only half a one).
std::optional<std::uint32_t> read_marker(const WindowGrabber& g, const Placement& at,
                                         const glass::MarkerGeometry& marker) {
  const auto sample = [&](double screen_x, double screen_y) {
    const int x = static_cast<int>(std::lround(at.left + screen_x * at.scale));
    const int y = static_cast<int>(std::lround(at.top + screen_y * at.scale));
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx)
        sum += brightness(g.at(x + dx, y + dy));
    }
    return sum / 9;
  };
  std::uint32_t gray = 0;
  for (int column = 0; column < glass::MARKER_BITS; ++column) {
    const int upper = sample(marker.centre_x(column), marker.centre_y(0));
    const int lower = sample(marker.centre_x(column), marker.centre_y(1));
    const bool white = upper > 160 && lower < 96;
    if (!white && !(upper < 96 && lower > 160))
      return std::nullopt;
    gray = (gray << 1) | (white ? 1U : 0U);
  }
  return glass::from_gray_code(gray);
}

int watch(const Options& options) {
  std::FILE* log = std::fopen(options.log.c_str(), "w");
  if (log == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", options.log.c_str());
    return 1;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> log_owner(log, &std::fclose);
  WindowGrabber grabber(options.display, options.window);
  const glass::MarkerGeometry marker(options.screen_width);
  const auto period = std::chrono::microseconds(options.period_us);

  std::optional<Placement> placement;
  std::optional<std::uint32_t> last;
  int unreadable = 0;
  Clock::time_point next = Clock::now();
  std::printf("ready\n");
  std::fflush(stdout);
  while (stop_requested == 0) {
    if (!placement) {
      if (!grabber.grab(0, 0, grabber.width(), grabber.height()))
        return 1;
      placement = place(grabber, options.screen_width, options.screen_height);
      if (placement)
        std::fprintf(log, "# placed at %.1f,%.1f scale %.4f\n", placement->left, placement->top,
                     placement->scale);
      std::fflush(log);
    } else {
      // Only the marker's band.
      const int x =
          std::max(0, static_cast<int>(placement->left + marker.origin * placement->scale) - 4);
      const int y =
          std::max(0, static_cast<int>(placement->top + marker.origin * placement->scale) - 4);
      const int w =
          std::min(grabber.width() - x, static_cast<int>(marker.width() * placement->scale) + 8);
      const int h =
          std::min(grabber.height() - y, static_cast<int>(marker.height() * placement->scale) + 8);
      if (!grabber.grab(x, y, w, h))
        return 1;
    }
    if (placement) {
      const Clock::time_point seen = Clock::now();
      if (std::optional<std::uint32_t> value = read_marker(grabber, *placement, marker)) {
        unreadable = 0;
        if (value != last) {
          const auto ns =
              std::chrono::duration_cast<std::chrono::nanoseconds>(seen.time_since_epoch());
          std::fprintf(log, "%u %lld\n", *value, static_cast<long long>(ns.count()));
          std::fflush(log);
          last = value;
        }
      } else if (++unreadable * period > std::chrono::milliseconds(500)) {
        // The picture moved or went: look for it again.
        placement.reset();
        unreadable = 0;
      }
    }
    next += period;
    const Clock::time_point now = Clock::now();
    if (next < now)
      next = now;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
    const timespec timeout{static_cast<time_t>(wait / 1'000'000'000),
                           static_cast<long>(wait % 1'000'000'000)};
    if (ppoll(&input, 1, &timeout, nullptr) > 0) {
      char buffer[64];
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0 ||
          std::string(buffer, static_cast<std::size_t>(got)).find("quit") != std::string::npos)
        break;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: glass_watcher look --display :N --window ID\n"
                 "       glass_watcher watch --display :N --window ID --screen WxH --log FILE "
                 "[--period-us US]\n");
    return 2;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  XSetErrorHandler(&ignore_error);
  try {
    return options->mode == "look" ? look(*options) : watch(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "glass_watcher: %s\n", e.what());
    return 1;
  }
}
