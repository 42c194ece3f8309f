#include "remote_desktop_app/shell/main_thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "remote_desktop_app/shell/exit_status.hpp"

namespace remote_desktop_app::shell {

namespace {

// Written once by init_gtk before any other thread can ask.
std::atomic<std::thread::id> main_thread_id{};

}  // namespace

bool init_gtk() {
  if (gtk_init_check(nullptr, nullptr) == FALSE)
    return false;
  main_thread_id.store(std::this_thread::get_id(), std::memory_order_release);
  return true;
}

void init_gtk_or_exit() {
  if (init_gtk())
    return;
  const char* display = std::getenv("DISPLAY");
  exit_fatal(fmt::format("Failed to setup app: cannot open display: {}",
                         display != nullptr ? display : ""));
}

bool on_main_thread() {
  return main_thread_id.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void check_main_thread(std::string_view entry) {
  if (on_main_thread())
    return;
  std::fprintf(stderr, "%.*s called off the GTK main thread\n", static_cast<int>(entry.size()),
               entry.data());
  std::abort();
}

}  // namespace remote_desktop_app::shell
