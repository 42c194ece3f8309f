#include "remote_desktop_core/capture/x11_capturer.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "remote_desktop_core/capture/platform_capturer.hpp"
#include "remote_desktop_core/capture/x_display.hpp"

namespace remote_desktop_core::capture {
namespace {

using error::CoreError;

// Copies the server's pixels, whose fourth byte X leaves undefined, as opaque BGRA.
void copy_opaque(const std::uint8_t* from, std::size_t size, std::vector<std::uint8_t>& to) {
  to.resize(size);
  std::uint8_t* out = to.data();
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t pixel;
    std::memcpy(&pixel, from + i, 4);
    pixel |= 0xFF000000u;
    std::memcpy(out + i, &pixel, 4);
  }
}

class X11Capturer final : public ScreenCapturer {
 public:
  X11Capturer() = default;
  ~X11Capturer() override;
  X11Capturer(const X11Capturer&) = delete;
  X11Capturer& operator=(const X11Capturer&) = delete;

  error::Result<void> open(const X11CaptureOptions& options);
  error::Result<Frame> capture_frame() override;
  std::uint32_t capturer_width() const override { return area_.width; }
  std::uint32_t capturer_height() const override { return area_.height; }

 private:
  // True once the screen changed since the last copy, or RandR reported a new screen layout;
  // false when the time-out ran out first.
  bool wait_for_change();
  void handle(XEvent& event);
  // Reads the primary screen's area anew after a RandR notice; a new area gets an image of its
  // size, and the whole of it counts as changed.
  error::Result<void> follow_screen();
  // The shared-memory image of the area's size, and its release.
  error::Result<void> attach_image();
  void detach_image();
  // Copies the area into the image; the X error's text on failure.
  std::optional<std::string> copy_screen();
  // The last copied pixels with a new timestamp; "кадр ещё не готов" before the first copy.
  error::Result<Frame> last_frame() const;

  std::unique_ptr<XDisplay> display_;
  std::chrono::milliseconds frame_timeout_{};
  Window root_ = 0;
  ScreenArea area_;
  int damage_event_base_ = 0;
  Damage damage_ = 0;
  bool changed_ = false;
  int randr_event_base_ = -1;  // -1 without RandR
  bool layout_changed_ = false;
  XShmSegmentInfo segment_{0, -1, nullptr, False};  // the image refers to it: never moves
  bool attached_ = false;
  XImage* image_ = nullptr;
  std::optional<std::vector<std::uint8_t>> last_pixels_;
  std::uint32_t stride_ = 0;  // 0 until the first copy
};

}  // namespace

error::Result<void> X11Capturer::open(const X11CaptureOptions& options) {
  auto display = XDisplay::open(options.display, CoreError::capture);
  if (!display)
    return display.error();
  display_ = std::move(*display);
  frame_timeout_ = options.frame_timeout;
  XDisplay& x = *display_;
  Display* dpy = x.get();

  if (!XShmQueryExtension(dpy))
    return x.fail("MIT-SHM extension is not available");
  int damage_error_base = 0;
  int major = 1;
  int minor = 1;
  if (!XDamageQueryExtension(dpy, &damage_event_base_, &damage_error_base) ||
      !XDamageQueryVersion(dpy, &major, &minor)) {
    return x.fail("DAMAGE extension is not available");
  }

  const int screen = DefaultScreen(dpy);
  root_ = RootWindow(dpy, screen);

  // A resized screen or a new monitor layout is followed: RandR reports both.
  int randr_error_base = 0;
  int randr_major = 0;
  int randr_minor = 0;
  if (XRRQueryExtension(dpy, &randr_event_base_, &randr_error_base) &&
      XRRQueryVersion(dpy, &randr_major, &randr_minor)) {
    const bool monitors = randr_major > 1 || randr_minor >= 2;
    XRRSelectInput(dpy, root_,
                   RRScreenChangeNotifyMask |
                       (monitors ? RRCrtcChangeNotifyMask | RROutputChangeNotifyMask : 0));
    if (auto e = x.check("XRRSelectInput"); !e)
      return e;
  } else {
    randr_event_base_ = -1;
  }
  area_ = primary_screen_area(dpy);
  if (auto e = x.check("RandR monitors"); !e)
    return e.error();
  if (area_.width == 0 || area_.height == 0)
    return x.fail("the primary screen has no size");

  Visual* visual = DefaultVisual(dpy, screen);
  const int depth = DefaultDepth(dpy, screen);
  if (visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    return x.fail(fmt::format("unsupported pixel layout: depth {}, masks {:#x} {:#x} {:#x}", depth,
                              visual->red_mask, visual->green_mask, visual->blue_mask));
  }
  if (auto e = attach_image(); !e)
    return e;

  // The server reports the whole screen as changed when the damage object is created.
  damage_ = XDamageCreate(dpy, root_, XDamageReportNonEmpty);
  if (auto e = x.check("XDamageCreate"); !e)
    return e;
  if (!options.copy_at_open) {
    XDamageSubtract(dpy, damage_, None, None);
    if (auto e = x.check("XDamageSubtract"); !e)
      return e;
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
    }
  }
  return {};
}

error::Result<void> X11Capturer::attach_image() {
  XDisplay& x = *display_;
  Display* dpy = x.get();
  const int screen = DefaultScreen(dpy);
  image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen),
                           static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap, nullptr,
                           &segment_, area_.width, area_.height);
  if (!image_)
    return x.fail("XShmCreateImage failed");
  if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst) {
    return x.fail(fmt::format("unsupported pixel layout: {} bits per pixel, byte order {}",
                              image_->bits_per_pixel, image_->byte_order));
  }

  const std::size_t size =
      static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(area_.height);
  segment_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (segment_.shmid < 0)
    return x.fail(fmt::format("shmget: {}", std::strerror(errno)));
  void* address = shmat(segment_.shmid, nullptr, SHM_RDONLY);
  if (address == reinterpret_cast<void*>(-1)) {
    const int code = errno;
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    segment_.shmid = -1;
    return x.fail(fmt::format("shmat: {}", std::strerror(code)));
  }
  segment_.shmaddr = static_cast<char*>(address);
  image_->data = segment_.shmaddr;
  segment_.readOnly = False;  // the server writes into it
  XShmAttach(dpy, &segment_);
  auto attached = x.check("XShmAttach");
  // Once both sides are attached the segment can go: it lives until the last one detaches.
  shmctl(segment_.shmid, IPC_RMID, nullptr);
  segment_.shmid = -1;
  if (!attached)
    return attached.error();
  attached_ = true;
  return {};
}

void X11Capturer::detach_image() {
  Display* dpy = display_->get();
  if (attached_)
    XShmDetach(dpy, &segment_);
  attached_ = false;
  XSync(dpy, False);
  if (image_)
    XDestroyImage(image_);  // the shared-memory image's destructor leaves data alone
  image_ = nullptr;
  if (segment_.shmaddr)
    shmdt(segment_.shmaddr);
  if (segment_.shmid >= 0)
    shmctl(segment_.shmid, IPC_RMID, nullptr);
  segment_ = {0, -1, nullptr, False};
}

X11Capturer::~X11Capturer() {
  if (!display_)
    return;
  if (damage_)
    XDamageDestroy(display_->get(), damage_);
  detach_image();
}

void X11Capturer::handle(XEvent& event) {
  if (event.type == damage_event_base_ + XDamageNotify) {
    changed_ = true;
  } else if (randr_event_base_ >= 0 && (event.type == randr_event_base_ + RRScreenChangeNotify ||
                                        event.type == randr_event_base_ + RRNotify)) {
    // Brings Xlib's record of the screen's size up to date.
    XRRUpdateConfiguration(&event);
    layout_changed_ = true;
  }
}

bool X11Capturer::wait_for_change() {
  Display* dpy = display_->get();
  const auto deadline = std::chrono::steady_clock::now() + frame_timeout_;
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      handle(event);
    }
    if (changed_ || layout_changed_ || display_->lost())
      return changed_ || layout_changed_;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

error::Result<void> X11Capturer::follow_screen() {
  layout_changed_ = false;
  const ScreenArea area = primary_screen_area(display_->get());
  if (auto e = display_->check("RandR monitors"); !e)
    return e;
  if (area == area_ && attached_)
    return {};
  if (area.width == 0 || area.height == 0)
    return display_->fail("the primary screen has no size");
  detach_image();
  area_ = area;
  // The old pictures have the old size; the next copy is of the new one.
  last_pixels_.reset();
  stride_ = 0;
  changed_ = true;
  return attach_image();
}

std::optional<std::string> X11Capturer::copy_screen() {
  if (!attached_)
    return "no image of the screen's size";
  const Bool copied = XShmGetImage(display_->get(), root_, image_, area_.x, area_.y, AllPlanes);
  auto error = display_->take_error();
  if (!copied || error)
    return error.value_or("request failed");
  return std::nullopt;
}

error::Result<Frame> X11Capturer::capture_frame() {
  bool changed = wait_for_change();
  if (display_->lost())
    return display_->fail(std::string(XDisplay::kLost));
  if (layout_changed_ || !attached_) {
    if (auto followed = follow_screen(); !followed)
      return followed.error();
    changed = changed_;
  }
  if (!changed)
    return last_frame();
  // Like an acquired duplication frame, the change is used up even when the copy fails. Cleared
  // before the copy, so a change made during the copy is reported again.
  changed_ = false;
  Display* dpy = display_->get();
  XDamageSubtract(dpy, damage_, None, None);
  std::optional<std::string> failed = copy_screen();
  if (failed && !display_->lost()) {
    // The screen may have changed size after the last notice was read; the notice of it came
    // before the failure, so it is in the queue now.
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      handle(event);
    }
    if (layout_changed_) {
      if (auto followed = follow_screen(); !followed)
        return followed.error();
      changed_ = false;
      failed = copy_screen();
    }
  }
  if (display_->lost())
    return display_->fail(std::string(XDisplay::kLost));
  if (failed)
    return display_->fail(fmt::format("XShmGetImage: {}", *failed));

  const auto stride = static_cast<std::uint32_t>(image_->bytes_per_line);
  const std::size_t size = static_cast<std::size_t>(stride) * area_.height;
  if (!last_pixels_)
    last_pixels_.emplace();
  copy_opaque(reinterpret_cast<const std::uint8_t*>(image_->data), size, *last_pixels_);
  stride_ = stride;
  return Frame{*last_pixels_, unix_millis_now(), area_.width,
               area_.height,  stride_,           PixelFormat::Bgra};
}

error::Result<Frame> X11Capturer::last_frame() const {
  if (!last_pixels_)
    return CoreError::capture("кадр ещё не готов");
  return Frame{*last_pixels_, unix_millis_now(), area_.width,
               area_.height,  stride_,           PixelFormat::Bgra};
}

error::Result<std::unique_ptr<ScreenCapturer>> open_x11_capture(const X11CaptureOptions& options) {
  auto capturer = std::make_unique<X11Capturer>();
  if (auto opened = capturer->open(options); !opened)
    return opened.error();
  return std::unique_ptr<ScreenCapturer>(std::move(capturer));
}

std::string_view platform_capture_method() {
  return "X11 — захват через MIT-SHM";
}

error::Result<std::unique_ptr<ScreenCapturer>> open_platform_capturer() {
  return open_x11_capture();
}

}  // namespace remote_desktop_core::capture
