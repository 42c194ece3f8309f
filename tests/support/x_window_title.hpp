#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace remote_desktop_tests {

// The window's WM_NAME, empty when it has none.
inline std::string x_window_title(Display* display, Window window) {
  XTextProperty property;
  if (XGetWMName(display, window, &property) == 0 || property.value == nullptr)
    return {};
  std::string title(reinterpret_cast<char*>(property.value), property.nitems);
  XFree(property.value);
  return title;
}

}  // namespace remote_desktop_tests
