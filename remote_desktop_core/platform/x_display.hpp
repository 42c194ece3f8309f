#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "remote_desktop_core/error/core_error.hpp"

// Xlib's own declaration; Xlib.h itself stays out of headers (its macros, None and Bool among
// them, break other headers).
typedef struct _XDisplay Display;

namespace remote_desktop_core::platform {

// The part of the root window that shows the primary screen, in root-window pixels.
struct ScreenArea {
  int x = 0;
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ScreenArea&, const ScreenArea&) = default;
};

// One connection to the X server, owned by one object (a capturer, an injector, a clipboard).
//
// Xlib's default handlers print and end the process on an X error or a lost connection. Opening
// installs process-wide handlers (chaining to the handler that was there, such as GDK's, for
// connections that are not ours) that record the error on the owning XDisplay, and a per-display
// exit handler that lets a broken connection fail its calls instead of exiting.
//
// Used by one thread at a time; Xlib runs in thread-safe mode (XInitThreads, called once).
class XDisplay {
 public:
  static constexpr std::string_view LOST = "connection to the X server lost";

  // Builds every error of this connection, so each owner reports errors of its own kind.
  using MakeError = error::CoreError (*)(std::string detail);

  // `name` empty means the DISPLAY environment variable.
  static error::Result<std::unique_ptr<XDisplay>> open(const std::string& name,
                                                       MakeError make_error);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return display_; }
  bool lost() const;

  // Sends everything queued, waits for the server to process it and returns the first X error
  // recorded since the last check as "{what}: {X error}", or LOST.
  error::Result<void> check(std::string_view what);
  // The first X error recorded since the last check, without a round trip.
  std::optional<std::string> take_error();
  // An error of this connection's kind.
  error::CoreError fail(std::string detail) const { return make_error_(std::move(detail)); }

  // Called by the process-wide handlers.
  void record_error(std::string text);
  void record_lost();

 private:
  XDisplay(Display* display, MakeError make_error) : display_(display), make_error_(make_error) {}

  Display* display_;
  MakeError make_error_;
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  bool lost_ = false;
};

// The primary monitor of the default screen as RandR reports it, the first monitor when none is
// marked primary, and the whole default screen without RandR 1.5 or monitors. Clipped to the
// root window.
ScreenArea primary_screen_area(Display* display);

}  // namespace remote_desktop_core::platform
