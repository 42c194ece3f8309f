#include "remote_desktop_core/platform/x_owners.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace remote_desktop_core::platform {

void XFreeDeleter::operator()(void* data) const {
  XFree(data);
}

void XImageDeleter::operator()(XImage* image) const {
  XDestroyImage(image);
}

void destroy_window(Display* display, unsigned long window) {
  XDestroyWindow(display, window);
}

}  // namespace remote_desktop_core::platform
