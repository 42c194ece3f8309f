#pragma once

#include <string_view>

namespace remote_desktop_app::shell {

// Opens the display named by the environment and makes the calling thread the one thread that
// touches GTK and WebKit objects. False when no display can be opened. Call once, before any
// other GTK use.
bool init_gtk();

// init_gtk, or the end of the process with EXIT_FATAL after the line
// "Failed to setup app: cannot open display: NAME" on standard error.
void init_gtk_or_exit();

// True on the thread that ran init_gtk.
bool on_main_thread();

// Every public entry of a GTK or WebKit object of ours starts with this: off the main thread
// (or before init_gtk) it reports `entry` on standard error and aborts, since touching GTK
// from another thread corrupts it silently.
void check_main_thread(std::string_view entry);

}  // namespace remote_desktop_app::shell
