#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

typedef struct _XDisplay Display;

namespace remote_desktop_core::test {

// An Xvfb of the test's own, on a display number that the server picks itself, for tests that
// end the server under a connected client. Stopped (if still running) by the destructor. Throws
// std::runtime_error when it does not start within a few seconds.
class PrivateXServer {
 public:
  // `screen` as Xvfb takes it: width x height x depth.
  explicit PrivateXServer(const std::string& screen = "640x480x24");
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // ":N"
  const std::string& name() const { return name_; }
  // Ends the server and waits until it has gone.
  void stop();

  // Through a connection of the server's own: declares a RandR monitor, and fills a rectangle of
  // the root window with colour 0xRRGGBB. Both wait until the server has done it.
  void add_monitor(const char* name, int x, int y, int width, int height, bool primary);
  void fill_root(int x, int y, int width, int height, std::uint32_t rgb);
  // Resizes the screen through RandR (xrandr), up to the size it started with. Throws when
  // xrandr fails.
  void resize(int width, int height);

 private:
  Display* control();

  pid_t pid_ = -1;
  std::string name_;
  Display* control_ = nullptr;
};

}  // namespace remote_desktop_core::test
