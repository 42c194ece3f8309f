#include "remote_desktop_core/platform/x_display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

namespace remote_desktop_core::platform {
namespace {

// Which XDisplay owns which connection, and the handlers that were installed before ours.
struct Registry {
  std::mutex mutex;
  std::unordered_map<Display*, XDisplay*> owners;
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io = nullptr;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string describe(Display* display, const XErrorEvent& event) {
  char text[256] = {};
  XGetErrorText(display, event.error_code, text, sizeof text);
  return fmt::format("{} (request {}.{})", text, static_cast<unsigned>(event.request_code),
                     static_cast<unsigned>(event.minor_code));
}

int on_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.owners.find(display);
    if (it != r.owners.end()) {
      it->second->record_error(describe(display, *event));
      return 0;
    }
    previous = r.previous_error;
  }
  return previous ? previous(display, event) : 0;
}

int on_io_error(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.owners.find(display);
    if (it != r.owners.end()) {
      it->second->record_lost();
      return 0;  // our exit handler below keeps the process alive
    }
    previous = r.previous_io;
  }
  return previous ? previous(display) : 0;
}

// Replaces Xlib's exit(): the connection stays broken and its calls fail from now on. Xlib
// locked the display for this thread before it meant to exit; unlocking it lets the owner close
// the connection from another thread later.
void on_io_exit(Display* display, void*) {
  XUnlockDisplay(display);
}

// Called at every open, so a toolkit that installed its own handlers since is chained, not lost.
void install_handlers() {
  XErrorHandler old_error = XSetErrorHandler(on_error);
  XIOErrorHandler old_io = XSetIOErrorHandler(on_io_error);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (old_error != on_error)
    r.previous_error = old_error;
  if (old_io != on_io_error)
    r.previous_io = old_io;
}

}  // namespace

error::Result<std::unique_ptr<XDisplay>> XDisplay::open(const std::string& name,
                                                        MakeError make_error) {
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { XInitThreads(); });
  install_handlers();

  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) {
    const char* shown = name.empty() ? XDisplayName(nullptr) : name.c_str();
    return make_error(fmt::format("XOpenDisplay: cannot open display \"{}\"", shown));
  }
  std::unique_ptr<XDisplay> owner(new XDisplay(display, make_error));
  XSetIOErrorExitHandler(display, on_io_exit, nullptr);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.owners.insert_or_assign(display, owner.get());
  return owner;
}

XDisplay::~XDisplay() {
  XCloseDisplay(display_);
  // Errors raised while closing still reach this object, so it leaves the registry only now. A
  // new connection may already have the same address; it is left alone.
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.owners.find(display_);
  if (it != r.owners.end() && it->second == this)
    r.owners.erase(it);
}

bool XDisplay::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

error::Result<void> XDisplay::check(std::string_view what) {
  XSync(display_, False);
  if (lost())
    return fail(std::string(LOST));
  if (auto text = take_error())
    return fail(fmt::format("{}: {}", what, *text));
  return {};
}

std::optional<std::string> XDisplay::take_error() {
  std::lock_guard lock(mutex_);
  if (lost_)
    return std::string(LOST);
  return std::exchange(error_, std::nullopt);
}

void XDisplay::record_error(std::string text) {
  std::lock_guard lock(mutex_);
  if (!error_)
    error_ = std::move(text);
}

void XDisplay::record_lost() {
  std::lock_guard lock(mutex_);
  lost_ = true;
}

ScreenArea primary_screen_area(Display* display) {
  const int screen = DefaultScreen(display);
  const int root_width = DisplayWidth(display, screen);
  const int root_height = DisplayHeight(display, screen);
  ScreenArea area{.x = 0,
                  .y = 0,
                  .width = static_cast<std::uint32_t>(root_width),
                  .height = static_cast<std::uint32_t>(root_height)};

  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    return area;
  }
  int count = 0;
  const std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> monitors(
      XRRGetMonitors(display, RootWindow(display, screen), True, &count), XRRFreeMonitors);
  if (!monitors)
    return area;
  if (count > 0) {
    const XRRMonitorInfo* chosen = &monitors.get()[0];
    for (int i = 0; i < count; ++i) {
      if (monitors.get()[i].primary)
        chosen = &monitors.get()[i];
    }
    const int left = std::clamp(chosen->x, 0, root_width);
    const int top = std::clamp(chosen->y, 0, root_height);
    const int right = std::clamp(chosen->x + chosen->width, left, root_width);
    const int bottom = std::clamp(chosen->y + chosen->height, top, root_height);
    area = {left, top, static_cast<std::uint32_t>(right - left),
            static_cast<std::uint32_t>(bottom - top)};
  }
  return area;
}

}  // namespace remote_desktop_core::platform
