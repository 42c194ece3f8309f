#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

// Xlib's macros (None, Bool) break GoogleTest's headers when they come first.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/shell/temp_folder.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/x_window_title.hpp"

namespace remote_desktop_app::shell {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using Clock = std::chrono::steady_clock;

// The shell host as a child process, its standard error in a pipe. `env_changes` holds
// "NAME=value" to set and "NAME" to remove.
class Host {
 public:
  explicit Host(const std::vector<std::string>& env_changes) {
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> env = remote_desktop_tests::child_environment(env_changes);
    const std::vector<char*> envp = remote_desktop_tests::exec_pointers(env);
    std::string program = RD_SHELL_HOST;
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    stderr_fd_ = pipe_fds[0];
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }

  ~Host() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stderr_fd_);
    if (pidfd_ >= 0)
      close(pidfd_);
  }

  // The exit status, or nothing when the process has not ended within `timeout` (or was killed
  // by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    pollfd fd{pidfd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) != 1)
      return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_)
      return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
  }

  void signal(int number) { kill(pid_, number); }

  std::string standard_error() const {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(stderr_fd_, buffer, sizeof buffer)) > 0;)
      out.append(buffer, n);
    return out;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stderr_fd_ = -1;
  bool exited_ = false;
};

// Waits for a top-level window titled `title` to be mapped, from root's substructure events.
std::optional<Window> wait_for_window(Display* display, const std::string& title,
                                      Clock::time_point deadline) {
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify &&
          remote_desktop_tests::x_window_title(display, event.xmap.window) == title) {
        return event.xmap.window;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms)
      return std::nullopt;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

// _NET_WM_ICON: width, height, then one ARGB value a pixel.
std::vector<unsigned long> window_icon(Display* display, Window window) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<unsigned long> icon;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1 << 20,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    const auto* values = reinterpret_cast<unsigned long*>(data);
    icon.assign(values, values + count);
    XFree(data);
  }
  return icon;
}

// A private APPDATA folder for each test.
class Startup : public ::testing::Test {
 protected:
  std::string appdata() const { return "APPDATA=" + folder_.path().string(); }

  std::string read_identity_file() const {
    std::ifstream in(identity_file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  testing::TempFolder folder_;
  const std::filesystem::path identity_file_ = folder_.path() / "vantu" / "identity.json";
};

TEST_F(Startup, OpensTitled900By600WithItsIconAndExitsWith0WhenClosed) {
  const char* display_name = std::getenv("DISPLAY");
  ASSERT_NE(display_name, nullptr) << "the tests need an X display";
  Display* display = XOpenDisplay(display_name);
  ASSERT_NE(display, nullptr);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  Host host({appdata()});
  const std::optional<Window> window =
      wait_for_window(display, "dalvenick-desktop", Clock::now() + EVENT_DEADLINE);
  ASSERT_TRUE(window.has_value()) << host.standard_error();

  XWindowAttributes attributes;
  ASSERT_NE(XGetWindowAttributes(display, *window, &attributes), 0);
  EXPECT_EQ(attributes.width, 900);
  EXPECT_EQ(attributes.height, 600);
  EXPECT_EQ(attributes.map_state, IsViewable);

  // The 16-pixel default first, then the larger sizes, each the same picture drawn for it.
  const std::vector<unsigned long> icon = window_icon(display, *window);
  std::vector<unsigned long> sizes;
  for (std::size_t at = 0; at + 2 <= icon.size();) {
    const unsigned long width = icon[at], height = icon[at + 1];
    ASSERT_EQ(width, height);
    ASSERT_LE(at + 2 + width * height, icon.size());
    sizes.push_back(width);
    const auto pixel = [&](double x, double y) {
      const auto column = static_cast<unsigned long>(x * static_cast<double>(width));
      const auto row = static_cast<unsigned long>(y * static_cast<double>(height));
      return icon[at + 2 + row * width + column] & 0xFFFFFFFFu;
    };
    EXPECT_EQ(pixel(0.5, 0.5), 0xFF2F4B7Au) << width << " px: the monitor's screen";
    EXPECT_EQ(pixel(0.5, 0.9), 0xFF1A2A44u) << width << " px: the navy square";
    EXPECT_EQ(pixel(0, 0) >> 24, 0u) << width << " px: the rounded corner";
    at += 2 + width * height;
  }
  EXPECT_EQ(sizes, (std::vector<unsigned long>{16, 32, 48, 64, 128, 256}));

  // What a window manager sends when the user closes the window.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = *window;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, *window, False, NoEventMask, &close);
  XFlush(display);
  EXPECT_EQ(host.wait_exit(EVENT_DEADLINE), std::optional(0));
  XCloseDisplay(display);
  EXPECT_TRUE(read_identity_file().starts_with("{\n  \"session_id\": \"")) << "identity created";
}

// A request to end the program closes the window as its close button does, so that the program
// ends the same way.
TEST_F(Startup, TerminationSignalsCloseTheWindowAndTheProgramExitsWith0) {
  const char* display_name = std::getenv("DISPLAY");
  ASSERT_NE(display_name, nullptr) << "the tests need an X display";
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    Display* display = XOpenDisplay(display_name);
    ASSERT_NE(display, nullptr);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, False);
    Host host({appdata()});
    const bool shown =
        wait_for_window(display, "dalvenick-desktop", Clock::now() + EVENT_DEADLINE).has_value();
    XCloseDisplay(display);
    ASSERT_TRUE(shown) << host.standard_error();
    host.signal(number);
    EXPECT_EQ(host.wait_exit(EVENT_DEADLINE), std::optional(0)) << host.standard_error();
  }
}

TEST_F(Startup, WithoutADisplayTheProgramEndsWith101AndSaysWhy) {
  Host host({appdata(), "DISPLAY=:5987"});
  EXPECT_EQ(host.wait_exit(EVENT_DEADLINE), std::optional(101));
  EXPECT_EQ(host.standard_error(), "Failed to setup app: cannot open display: :5987\n");
}

// The identity is loaded before any display is opened: without one, these still end with the
// identity's own line and status 1.
TEST_F(Startup, AnIdentityThatCannotBeLoadedEndsWith1AndItsLine) {
  const struct {
    const char* name;
    std::optional<std::string> file;  // identity file content written first
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {"no per-user folder",
       std::nullopt,
       {"APPDATA", "XDG_CONFIG_HOME", "HOME"},
       "Не удалось прочитать конфиг Vantu: Connection error: Не найден домашний каталог "
       "пользователя\n"},
      {"damaged file",
       "{\"session_id\": 1",
       {appdata()},
       "Не удалось прочитать конфиг Vantu: Connection error: Конфиг повреждён: EOF while "
       "parsing an object at line 1 column 16\n"},
  };
  for (const auto& c : cases) {
    if (c.file) {
      std::filesystem::create_directories(identity_file_.parent_path());
      std::ofstream(identity_file_, std::ios::binary) << *c.file;
    }
    std::vector<std::string> env = c.env;
    env.push_back("DISPLAY");
    Host host(env);
    EXPECT_EQ(host.wait_exit(EVENT_DEADLINE), std::optional(1)) << c.name;
    EXPECT_EQ(host.standard_error(), c.line) << c.name;
    if (c.file) {
      EXPECT_EQ(read_identity_file(), *c.file) << c.name << ": left alone";
    }
  }
}

}  // namespace
}  // namespace remote_desktop_app::shell
