#include "remote_desktop_core/capture/x11_capturer.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "remote_desktop_core/capture/platform_capturer.hpp"
#include "remote_desktop_core/platform/x_display.hpp"
#include "remote_desktop_core/platform/x_owners.hpp"

namespace remote_desktop_core::capture {
namespace {

using error::CoreError;
using platform::primary_screen_area;
using platform::ScreenArea;
using platform::XDisplay;
using platform::XImagePtr;
using platform::XPtr;
using platform::XResource;

using DamagePtr = XResource<XDamageDestroy>;
using RegionPtr = XResource<XFixesDestroyRegion>;

// A System V shared-memory segment id, removed unless released. Removal leaves the segment in
// place until the last process attached to it detaches.
class SegmentId {
 public:
  explicit SegmentId(int id) : id_(id) {}
  ~SegmentId() { reset(); }
  SegmentId(const SegmentId&) = delete;
  SegmentId& operator=(const SegmentId&) = delete;
  int get() const { return id_; }
  void reset() {
    if (id_ >= 0)
      shmctl(std::exchange(id_, -1), IPC_RMID, nullptr);
  }

 private:
  int id_;
};

struct DetachSegment {
  void operator()(void* address) const { shmdt(address); }
};

// The server's attachment of a segment: detached, and the detachment waited for, before the
// segment leaves this process.
class ServerAttachment {
 public:
  ServerAttachment(Display* display, XShmSegmentInfo* segment)
      : display_(display), segment_(segment) {}
  ~ServerAttachment() {
    XShmDetach(display_, segment_);
    XSync(display_, False);
  }
  ServerAttachment(const ServerAttachment&) = delete;
  ServerAttachment& operator=(const ServerAttachment&) = delete;

 private:
  Display* display_;
  XShmSegmentInfo* segment_;
};

// The shared-memory image of the screen's area: members are released in the reverse order, the
// server's attachment first. Never moves: the image and the server refer to `segment`.
struct ScreenImage {
  XShmSegmentInfo segment{.shmseg = 0, .shmid = -1, .shmaddr = nullptr, .readOnly = False};
  XImagePtr image;
  std::unique_ptr<void, DetachSegment> mapping;
  std::optional<ServerAttachment> attachment;
};

// Copies the server's pixels, whose fourth byte X leaves undefined, as opaque BGRA.
void copy_opaque(const std::uint8_t* from, std::size_t size, std::uint8_t* to) {
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t pixel;
    std::memcpy(&pixel, from + i, 4);
    pixel |= 0xFF000000u;
    std::memcpy(to + i, &pixel, 4);
  }
}

// Rows [top, bottom) of the screen and the columns [left, right) that changed in them.
struct Band {
  std::uint32_t top = 0;
  std::uint32_t bottom = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

// Bands closer than this are read as one: a request per band costs a round trip, a few more rows
// cost little.
constexpr std::uint32_t BAND_GAP = 16;
// More bands than this are read as one band from the first to the last.
constexpr std::size_t MAX_BANDS = 8;

// The changed rectangles (root-window coordinates) as bands of the area's rows, top to bottom;
// what lies outside the area is left out.
std::vector<Band> bands_of(const XRectangle* rects, int count, const ScreenArea& area) {
  std::vector<Band> clipped;
  for (int i = 0; i < count; ++i) {
    const long left = std::max<long>(rects[i].x, area.x);
    const long top = std::max<long>(rects[i].y, area.y);
    const long right = std::min<long>(long{rects[i].x} + rects[i].width, long{area.x} + area.width);
    const long bottom =
        std::min<long>(long{rects[i].y} + rects[i].height, long{area.y} + area.height);
    if (left >= right || top >= bottom)
      continue;
    clipped.push_back(Band{.top = static_cast<std::uint32_t>(top - area.y),
                           .bottom = static_cast<std::uint32_t>(bottom - area.y),
                           .left = static_cast<std::uint32_t>(left - area.x),
                           .right = static_cast<std::uint32_t>(right - area.x)});
  }
  std::sort(clipped.begin(), clipped.end(),
            [](const Band& a, const Band& b) { return a.top < b.top; });
  std::vector<Band> bands;
  for (const Band& b : clipped) {
    if (!bands.empty() && b.top <= bands.back().bottom + BAND_GAP) {
      Band& last = bands.back();
      last.bottom = std::max(last.bottom, b.bottom);
      last.left = std::min(last.left, b.left);
      last.right = std::max(last.right, b.right);
    } else {
      bands.push_back(b);
    }
  }
  if (bands.size() > MAX_BANDS) {
    Band all = bands.front();
    for (const Band& b : bands) {
      all.bottom = std::max(all.bottom, b.bottom);
      all.left = std::min(all.left, b.left);
      all.right = std::max(all.right, b.right);
    }
    bands.assign(1, all);
  }
  return bands;
}

class X11Capturer final : public ScreenCapturer {
 public:
  X11Capturer() = default;
  X11Capturer(const X11Capturer&) = delete;
  X11Capturer& operator=(const X11Capturer&) = delete;

  error::Result<void> open(const X11CaptureOptions& options);
  error::Result<Frame> capture_frame() override;
  void give_back(Frame&& frame) override;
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
  // The shared-memory image of the area's size.
  error::Result<void> attach_image();
  // Takes the damage that the server collected and clears it: the bands of the area that
  // changed, the whole area when the next copy must be whole.
  error::Result<std::vector<Band>> take_damage();
  // Reads the bands of the area into the image; the X error's text on failure.
  std::optional<std::string> copy_screen(const std::vector<Band>& bands);
  // The picture of the last copy as a frame: the bands copied into the buffer the consumer gave
  // back, or the whole image into a new one.
  Frame make_frame(const std::vector<Band>& bands);
  // A frame that repeats the last copy with a new timestamp; "кадр ещё не готов" before the
  // first copy.
  error::Result<Frame> last_frame() const;
  std::size_t image_size() const {
    return static_cast<std::size_t>(stride_) * static_cast<std::size_t>(area_.height);
  }

  std::unique_ptr<XDisplay> display_;
  std::chrono::milliseconds frame_timeout_{};
  Window root_ = 0;
  ScreenArea area_;
  int damage_event_base_ = 0;
  DamagePtr damage_;
  bool changed_ = false;
  int randr_event_base_ = -1;  // -1 without RandR
  bool layout_changed_ = false;
  std::unique_ptr<ScreenImage> image_;  // none while no image of the area's size is attached
  RegionPtr damaged_;                   // receives the damage at each copy
  // The next copy reads and hands out the whole area: nothing was copied at this size yet, or a
  // copy failed after its damage was taken.
  bool whole_ = true;
  bool copied_ = false;       // a frame was copied at the current size
  std::uint32_t stride_ = 0;  // of the image
  // The buffer of the latest frame, once its consumer gave it back: it holds that frame's
  // picture, so the next frame copies only the bands that changed into it.
  std::vector<std::uint8_t> pixels_;
  const std::uint8_t* handed_out_ = nullptr;  // the latest frame's buffer while it is out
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
  // The damaged region is read through an XFixes region, version 2 of the extension.
  int fixes_event_base = 0;
  int fixes_error_base = 0;
  int fixes_major = 2;
  int fixes_minor = 0;
  if (!XFixesQueryExtension(dpy, &fixes_event_base, &fixes_error_base) ||
      !XFixesQueryVersion(dpy, &fixes_major, &fixes_minor) || fixes_major < 2) {
    return x.fail("XFixes extension 2 is not available");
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
  damage_ = DamagePtr(dpy, XDamageCreate(dpy, root_, XDamageReportNonEmpty));
  if (auto e = x.check("XDamageCreate"); !e)
    return e;
  damaged_ = RegionPtr(dpy, XFixesCreateRegion(dpy, nullptr, 0));
  if (auto e = x.check("XFixesCreateRegion"); !e)
    return e;
  if (!options.copy_at_open) {
    XDamageSubtract(dpy, damage_.get(), None, None);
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
  image_.reset();
  XDisplay& x = *display_;
  Display* dpy = x.get();
  const int screen = DefaultScreen(dpy);
  auto image = std::make_unique<ScreenImage>();
  image->image.reset(XShmCreateImage(dpy, DefaultVisual(dpy, screen),
                                     static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap,
                                     nullptr, &image->segment, area_.width, area_.height));
  XImage* pixels = image->image.get();
  if (!pixels)
    return x.fail("XShmCreateImage failed");
  if (pixels->bits_per_pixel != 32 || pixels->byte_order != LSBFirst) {
    return x.fail(fmt::format("unsupported pixel layout: {} bits per pixel, byte order {}",
                              pixels->bits_per_pixel, pixels->byte_order));
  }

  const auto stride = static_cast<std::uint32_t>(pixels->bytes_per_line);
  SegmentId id(shmget(IPC_PRIVATE, std::size_t{stride} * area_.height, IPC_CREAT | 0600));
  if (id.get() < 0)
    return x.fail(fmt::format("shmget: {}", std::strerror(errno)));
  void* address = shmat(id.get(), nullptr, SHM_RDONLY);
  if (address == reinterpret_cast<void*>(-1))
    return x.fail(fmt::format("shmat: {}", std::strerror(errno)));
  image->mapping.reset(address);
  image->segment.shmid = id.get();
  image->segment.shmaddr = static_cast<char*>(address);
  image->segment.readOnly = False;  // the server writes into it
  pixels->data = image->segment.shmaddr;
  XShmAttach(dpy, &image->segment);
  auto attached = x.check("XShmAttach");
  // Once both sides are attached the segment can go: it lives until the last one detaches.
  id.reset();
  image->segment.shmid = -1;
  if (!attached)
    return attached.error();
  image->attachment.emplace(dpy, &image->segment);
  stride_ = stride;
  image_ = std::move(image);
  return {};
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
  if (area == area_ && image_)
    return {};
  if (area.width == 0 || area.height == 0)
    return display_->fail("the primary screen has no size");
  image_.reset();
  area_ = area;
  // The old pictures have the old size; the next copy is a whole one of the new.
  copied_ = false;
  whole_ = true;
  pixels_ = {};
  handed_out_ = nullptr;
  changed_ = true;
  return attach_image();
}

error::Result<std::vector<Band>> X11Capturer::take_damage() {
  Display* dpy = display_->get();
  XDamageSubtract(dpy, damage_.get(), None, damaged_.get());
  int count = 0;
  const XPtr<XRectangle> rects(XFixesFetchRegion(dpy, damaged_.get(), &count));
  if (auto error = display_->take_error(); error || (!rects && count != 0)) {
    whole_ = true;  // the damage is gone with the failed request
    return display_->fail(fmt::format("XFixesFetchRegion: {}", error.value_or("request failed")));
  }
  if (whole_)
    return std::vector<Band>{
        Band{.top = 0, .bottom = area_.height, .left = 0, .right = area_.width}};
  return bands_of(rects.get(), count, area_);
}

std::optional<std::string> X11Capturer::copy_screen(const std::vector<Band>& bands) {
  if (!image_)
    return "no image of the screen's size";
  const XImage& image = *image_->image;
  for (const Band& band : bands) {
    // The same image, cut to the band's rows: the server writes them in place.
    XImage rows = image;
    rows.height = static_cast<int>(band.bottom - band.top);
    rows.data = image.data + std::size_t{band.top} * stride_;
    const Bool copied = XShmGetImage(display_->get(), root_, &rows, area_.x,
                                     area_.y + static_cast<int>(band.top), AllPlanes);
    auto error = display_->take_error();
    if (!copied || error)
      return error.value_or("request failed");
  }
  return std::nullopt;
}

Frame X11Capturer::make_frame(const std::vector<Band>& bands) {
  const auto* image = reinterpret_cast<const std::uint8_t*>(image_->image->data);
  Frame frame{.data = {},
              .timestamp = unix_millis_now(),
              .width = area_.width,
              .height = area_.height,
              .stride = stride_,
              .format = PixelFormat::Bgra,
              .changed = {},
              .repeated = false};
  if (pixels_.size() == image_size()) {
    for (const Band& band : bands) {
      const std::size_t offset = std::size_t{band.top} * stride_;
      copy_opaque(image + offset, std::size_t{band.bottom - band.top} * stride_,
                  pixels_.data() + offset);
    }
  } else {
    // The previous buffer is still out: the whole picture goes into a new one.
    pixels_.resize(image_size());
    copy_opaque(image, image_size(), pixels_.data());
  }
  if (!whole_) {
    for (const Band& band : bands)
      frame.changed.push_back(Rect{.x = band.left,
                                   .y = band.top,
                                   .width = band.right - band.left,
                                   .height = band.bottom - band.top});
  }
  whole_ = false;
  copied_ = true;
  frame.data = std::move(pixels_);
  pixels_ = {};
  handed_out_ = frame.data.data();
  return frame;
}

error::Result<Frame> X11Capturer::capture_frame() {
  bool changed = wait_for_change();
  if (display_->lost())
    return display_->fail(std::string(XDisplay::LOST));
  if (layout_changed_ || !image_) {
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
  error::Result<std::vector<Band>> bands = take_damage();
  if (!bands)
    return display_->lost() ? display_->fail(std::string(XDisplay::LOST)) : bands.error();
  if (bands->empty())
    return last_frame();  // only what lies beyond the primary screen changed
  std::optional<std::string> failed = copy_screen(*bands);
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
      bands = std::vector<Band>{
          Band{.top = 0, .bottom = area_.height, .left = 0, .right = area_.width}};
      failed = copy_screen(*bands);
    }
  }
  if (failed) {
    // The damage is gone with the failed copy: the next copy is a whole one.
    whole_ = true;
    if (display_->lost())
      return display_->fail(std::string(XDisplay::LOST));
    return display_->fail(fmt::format("XShmGetImage: {}", *failed));
  }
  return make_frame(*bands);
}

void X11Capturer::give_back(Frame&& frame) {
  if (frame.data.empty() || frame.data.data() != handed_out_ || frame.data.size() != image_size())
    return;
  handed_out_ = nullptr;
  pixels_ = std::move(frame.data);
}

error::Result<Frame> X11Capturer::last_frame() const {
  if (!copied_)
    return CoreError::capture("кадр ещё не готов");
  return Frame{.data = {},
               .timestamp = unix_millis_now(),
               .width = area_.width,
               .height = area_.height,
               .stride = stride_,
               .format = PixelFormat::Bgra,
               .changed = {},
               .repeated = true};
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
