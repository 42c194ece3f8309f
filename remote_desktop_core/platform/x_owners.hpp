#pragma once

#include <memory>
#include <utility>

// Xlib's own declarations; Xlib.h itself stays out of headers (its macros break other headers).
typedef struct _XDisplay Display;
typedef struct _XImage XImage;

namespace remote_desktop_core::platform {

// Owners of what Xlib hands out, one on the line that creates each object, so that no return
// path leaks or frees twice.

struct XFreeDeleter {
  void operator()(void* data) const;
};
// Memory that Xlib allocated and XFree releases: atom names, property data, region rectangles.
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

struct XImageDeleter {
  void operator()(XImage* image) const;
};
// An image from XCreateImage or XShmCreateImage, destroyed with XDestroyImage. A shared-memory
// image's data belongs to its segment and is left alone.
using XImagePtr = std::unique_ptr<XImage, XImageDeleter>;

// An X resource (a window, a region, a damage object) created on `display` and freed with
// Free(display, id) unless released. The display must outlive it.
template <auto Free>
class XResource {
 public:
  XResource() = default;
  XResource(Display* display, unsigned long id) : display_(display), id_(id) {}
  ~XResource() { reset(); }
  XResource(XResource&& other) noexcept
      : display_(other.display_), id_(std::exchange(other.id_, 0)) {}
  XResource& operator=(XResource&& other) noexcept {
    if (this != &other) {
      reset();
      display_ = other.display_;
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }

  unsigned long get() const { return id_; }
  explicit operator bool() const { return id_ != 0; }
  // Frees the resource now; a later destruction does nothing.
  void reset() {
    if (id_ != 0)
      Free(display_, std::exchange(id_, 0));
  }

 private:
  Display* display_ = nullptr;
  unsigned long id_ = 0;
};

void destroy_window(Display* display, unsigned long window);
// Destroying a window also gives up the selections it owns.
using XWindow = XResource<destroy_window>;

}  // namespace remote_desktop_core::platform
