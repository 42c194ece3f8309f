#include "tests/support/private_x_server.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/deadline.hpp"

extern char** environ;

namespace remote_desktop_core::test {

PrivateXServer::PrivateXServer(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0)
    throw std::runtime_error("pipe failed");
  const std::string write_end = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", write_end, "-screen", "0",
                                   screen, "-nolisten",  "tcp",     "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }

  // The server writes its display number and a line feed once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + remote_desktop_tests::EVENT_DEADLINE;
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0)
      break;
    char c;
    if (read(fds[0], &c, 1) != 1)
      break;
    number += c;
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    stop();
    throw std::runtime_error("Xvfb did not report its display");
  }
  number.pop_back();
  name_ = ":" + number;
}

PrivateXServer::~PrivateXServer() {
  stop();
}

void PrivateXServer::stop() {
  if (control_)
    XCloseDisplay(std::exchange(control_, nullptr));
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

Display* PrivateXServer::control() {
  if (!control_)
    control_ = XOpenDisplay(name_.c_str());
  if (!control_)
    throw std::runtime_error("cannot connect to the private Xvfb");
  return control_;
}

void PrivateXServer::add_monitor(const char* name, int x, int y, int width, int height,
                                 bool primary) {
  Display* d = control();
  XRRMonitorInfo* monitor = XRRAllocateMonitor(d, 0);
  monitor->name = XInternAtom(d, name, False);
  monitor->primary = primary ? True : False;
  monitor->x = x;
  monitor->y = y;
  monitor->width = width;
  monitor->height = height;
  monitor->mwidth = width / 4;
  monitor->mheight = height / 4;
  XRRSetMonitor(d, DefaultRootWindow(d), monitor);
  XFree(monitor);
  XSync(d, False);
}

void PrivateXServer::fill_root(int x, int y, int width, int height, std::uint32_t rgb) {
  Display* d = control();
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(d, gc);
  XSync(d, False);
}

void PrivateXServer::resize(int width, int height) {
  // Xvfb's only output takes any mode it is given; one of our own per size, made once.
  const std::string mode = std::to_string(width) + "x" + std::to_string(height) + "_test";
  const std::string xrandr = "xrandr -display " + name_;
  const std::string timings = "60 " + std::to_string(width) + " " + std::to_string(width + 8) +
                              " " + std::to_string(width + 16) + " " + std::to_string(width + 24) +
                              " " + std::to_string(height) + " " + std::to_string(height + 1) +
                              " " + std::to_string(height + 2) + " " + std::to_string(height + 3);
  (void)std::system((xrandr + " --newmode " + mode + " " + timings + " 2>/dev/null").c_str());
  (void)std::system((xrandr + " --addmode screen " + mode + " 2>/dev/null").c_str());
  if (std::system((xrandr + " --output screen --mode " + mode).c_str()) != 0)
    throw std::runtime_error("xrandr could not set " + mode);
}

}  // namespace remote_desktop_core::test
