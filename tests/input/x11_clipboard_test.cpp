#include "remote_desktop_core/input/x11_clipboard.hpp"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "remote_desktop_core/input/system_input_injector.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/private_x_server.hpp"
#include "tests/support/recording_input_platform.hpp"

namespace remote_desktop_core::input {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;

// What a plain Xlib client receives when it asks the CLIPBOARD owner for `target`.
struct Conversion {
  std::string type;  // the property's type name; empty when the owner refused
  int format = 0;
  std::string bytes;
  std::vector<std::string> atoms;  // format 32 ATOM lists, by name
};

Conversion convert(const char* target_name) {
  Display* d = XOpenDisplay(nullptr);
  EXPECT_NE(d, nullptr);
  if (!d)
    return {};
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom target = XInternAtom(d, target_name, False);
  const Atom property = XInternAtom(d, "TEST_RESULT", False);
  XConvertSelection(d, clipboard, target, property, w, CurrentTime);
  XFlush(d);
  Conversion out;
  const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
  XEvent event;
  bool notified = false;
  while (!notified && std::chrono::steady_clock::now() < deadline) {
    if (XCheckTypedWindowEvent(d, w, SelectionNotify, &event)) {
      notified = true;
      break;
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, 50);
  }
  EXPECT_TRUE(notified) << "no SelectionNotify for " << target_name;
  if (notified && event.xselection.property != None) {
    Atom type = None;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &out.format,
                       &count, &after, &data);
    char* name = XGetAtomName(d, type);
    out.type = name;
    XFree(name);
    if (out.format == 8)
      out.bytes.assign(reinterpret_cast<char*>(data), count);
    if (out.format == 32 && type == XA_ATOM) {
      for (unsigned long i = 0; i < count; ++i) {
        char* atom = XGetAtomName(d, reinterpret_cast<Atom*>(data)[i]);
        out.atoms.push_back(atom);
        XFree(atom);
      }
    }
    XFree(data);
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return out;
}

// The tests that look at what travels give each piece and each transfer the long deadline; those
// that look at the limits set their own.
std::unique_ptr<Clipboard> open_clipboard() {
  auto c = open_x11_clipboard(
      {.display = {}, .reply_timeout = EVENT_DEADLINE, .transfer_timeout = EVENT_DEADLINE});
  EXPECT_TRUE(c) << c.error();
  return c ? std::move(*c) : nullptr;
}

TEST(X11ClipboardTest, TextSetThroughTheInjectorIsReadByAnotherClient) {
  auto record = std::make_shared<test::InputRecord>();
  auto clipboard = open_clipboard();
  ASSERT_TRUE(clipboard);
  SystemInputInjector injector(std::make_unique<test::RecordingInputPlatform>(record),
                               std::move(clipboard));
  const std::string text = "Привет, \"мир\"\n\ttab";
  ASSERT_TRUE(injector.inject_event(ClipboardSet{text}));
  EXPECT_EQ(record->calls(), std::vector<std::string>{});  // no synthetic input for it

  const auto utf8 = convert("UTF8_STRING");
  EXPECT_EQ(utf8.type, "UTF8_STRING");
  EXPECT_EQ(utf8.format, 8);
  EXPECT_EQ(utf8.bytes, text);
  const auto plain = convert("text/plain;charset=utf-8");
  EXPECT_EQ(plain.bytes, text);
  EXPECT_EQ(convert("TEXT").type, "UTF8_STRING");
  EXPECT_EQ(convert("TARGETS").atoms,
            (std::vector<std::string>{"TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT",
                                      "text/plain;charset=utf-8"}));
  EXPECT_EQ(convert("TIMESTAMP").type, "INTEGER");
  EXPECT_EQ(convert("image/png").type, "") << "refused";

  auto other = open_clipboard();
  ASSERT_TRUE(other);
  auto read = other->get_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, text);
  auto own = injector.get_clipboard_text();
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, text);
}

TEST(X11ClipboardTest, OwnershipPassesToTheLastWriter) {
  auto first = open_clipboard();
  auto second = open_clipboard();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->set_text("первый"));
  ASSERT_TRUE(second->set_text("второй"));
  EXPECT_EQ(convert("UTF8_STRING").bytes, "второй");
  auto read = first->get_text();  // no longer the owner: asks the second
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "второй");
  ASSERT_TRUE(first->set_text(""));
  EXPECT_EQ(*second->get_text(), "");
  EXPECT_EQ(convert("UTF8_STRING").type, "UTF8_STRING");
}

// Lines of Cyrillic text, `size` bytes long.
std::string text_of(std::size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i)
    text += fmt::format("строка {}\n", i);
  text.resize(size);
  return text;
}

// What `xclip -o` reads from the CLIPBOARD owner.
std::string xclip_output() {
  // Bounded: xclip itself waits for the owner without end.
  std::FILE* pipe = popen("timeout 20 xclip -o -selection clipboard -target UTF8_STRING", "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[65536];
  for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, n);
  EXPECT_EQ(pipe ? pclose(pipe) : -1, 0);
  return out;
}

// `xclip -i` owning the CLIPBOARD with `text` until destroyed.
class XclipOwner {
 public:
  explicit XclipOwner(const std::string& text) {
    std::FILE* input = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), input);
    std::fflush(input);
    std::rewind(input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(input), STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"xclip", "-i", "-quiet", "-selection", "clipboard"};
    std::vector<char*> argv = remote_desktop_tests::exec_pointers(args);
    EXPECT_EQ(posix_spawnp(&pid_, "xclip", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    std::fclose(input);
  }
  ~XclipOwner() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Reads `d`'s events until one satisfies `wanted`, for at most `timeout`.
std::optional<XEvent> wait_event(Display* d, const std::function<bool(const XEvent&)>& wanted,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (wanted(event))
        return event;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()));
  }
}

// Waits up to a few seconds until CLIPBOARD has an owner; XFixes tells of each new one.
bool wait_for_owner() {
  Display* d = XOpenDisplay(nullptr);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  int event_base = 0;
  int error_base = 0;
  EXPECT_TRUE(XFixesQueryExtension(d, &event_base, &error_base));
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard, XFixesSetSelectionOwnerNotifyMask);
  bool owned = XGetSelectionOwner(d, clipboard) != None;
  if (!owned) {
    owned = wait_event(
                d, [&](const XEvent& e) { return e.type == event_base + XFixesSelectionNotify; },
                EVENT_DEADLINE)
                .has_value();
  }
  XCloseDisplay(d);
  return owned;
}

// Texts above 256 KiB go in pieces both ways; each size arrives whole from our owner to xclip and
// to a second clipboard of ours, and from xclip to us.
TEST(X11ClipboardTest, TextsOfEverySizeTravelWholeBothWays) {
  for (const std::size_t size :
       {std::size_t{1} << 10, std::size_t{1} << 20, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    const std::string text = text_of(size);
    {
      auto owner = open_clipboard();
      auto reader = open_clipboard();
      ASSERT_TRUE(owner && reader);
      ASSERT_TRUE(owner->set_text(text));
      EXPECT_EQ(xclip_output(), text);
      auto read = reader->get_text();
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, text);
    }
    XclipOwner xclip(text);
    ASSERT_TRUE(wait_for_owner());
    auto reader = open_clipboard();
    ASSERT_TRUE(reader);
    auto read = reader->get_text();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), text.size());
    EXPECT_EQ(*read, text);
  }
}

// A CLIPBOARD owner that answers with INCR and sends `pieces` pieces of its text, then nothing:
// the selection owner of a program that hangs.
class StallingOwner {
 public:
  explicit StallingOwner(int pieces) : pieces_(pieces) {
    display_ = XOpenDisplay(nullptr);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XSync(display_, False);
  }
  ~StallingOwner() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  Window window() const { return window_; }

  // Serves requests until `done` is ready.
  template <class Future>
  void serve_until(Future& done) {
    Display* d = display_;
    const Atom incr = XInternAtom(d, "INCR", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    while (done.wait_for(10ms) != std::future_status::ready) {
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == SelectionRequest) {
          const XSelectionRequestEvent& r = event.xselectionrequest;
          requestor_ = r.requestor;
          property_ = r.property;
          XSelectInput(d, requestor_, PropertyChangeMask);
          const long size = 1 << 20;
          XChangeProperty(d, requestor_, property_, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          XEvent reply{};
          reply.xselection = {SelectionNotify, 0,        True,       d,     r.requestor,
                              r.selection,     r.target, r.property, r.time};
          XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        } else if (event.type == PropertyNotify && event.xproperty.window == requestor_ &&
                   event.xproperty.atom == property_ && event.xproperty.state == PropertyDelete &&
                   pieces_ > 0) {
          --pieces_;
          const std::string piece(1000, 'x');
          XChangeProperty(d, requestor_, property_, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(piece.data()),
                          static_cast<int>(piece.size()));
        }
      }
      XFlush(d);
    }
  }

 private:
  int pieces_;
  Display* display_ = nullptr;
  Window window_ = None;
  Atom clipboard_ = None;
  Window requestor_ = None;
  Atom property_ = None;
};

// An owner that stops sending its pieces fails the read once a piece is overdue, with an error
// that says how far it came; the clipboard goes on working.
TEST(X11ClipboardTest, OwnerThatStopsSendingPiecesFailsTheReadInBoundedTime) {
  struct Case {
    int pieces;
    const char* error;
  };
  const Case cases[] = {
      {0,
       "Input error: Clipboard get failed: the CLIPBOARD owner stopped sending its text after 0 "
       "bytes"},
      {2,
       "Input error: Clipboard get failed: the CLIPBOARD owner stopped sending its text after "
       "2000 bytes"},
  };
  auto record = std::make_shared<test::InputRecord>();
  // Time enough for the owner to send the pieces it does send.
  auto clipboard = open_x11_clipboard({.display = {}, .reply_timeout = 1500ms});
  ASSERT_TRUE(clipboard) << clipboard.error();
  SystemInputInjector injector(std::make_unique<test::RecordingInputPlatform>(record),
                               std::move(*clipboard));
  for (const Case& c : cases) {
    StallingOwner owner(c.pieces);
    const auto started = std::chrono::steady_clock::now();
    auto read = std::async(std::launch::async, [&] { return injector.get_clipboard_text(); });
    owner.serve_until(read);
    const auto result = read.get();
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  ASSERT_TRUE(injector.set_clipboard_text("still working"));
  EXPECT_EQ(convert("UTF8_STRING").bytes, "still working");
}

// A requestor that never takes the first piece holds nothing up: another reads meanwhile, and
// once the reply time-out has passed the owner has forgotten it and sends it nothing more.
TEST(X11ClipboardTest, RequestorThatTakesNoPiecesHoldsNothingUp) {
  const std::string text = text_of(1 << 20);
  constexpr auto REPLY_TIMEOUT = 1000ms;
  auto owner = open_x11_clipboard({.display = {}, .reply_timeout = REPLY_TIMEOUT});
  auto reader = open_clipboard();
  ASSERT_TRUE(owner && reader) << owner.error();
  ASSERT_TRUE((*owner)->set_text(text));
  Display* d = XOpenDisplay(nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  const Atom property = XInternAtom(d, "TEST_RESULT", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                    property, w, CurrentTime);
  const auto notified = wait_event(
      d, [](const XEvent& e) { return e.type == SelectionNotify; }, EVENT_DEADLINE);
  ASSERT_TRUE(notified);
  const auto announced = std::chrono::steady_clock::now();
  EXPECT_EQ(notified->xselection.property, property);
  auto read = reader->get_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, text) << "while a transfer waits";
  // Past the time-out, the late request for the first piece goes unanswered.
  std::this_thread::sleep_until(announced + REPLY_TIMEOUT + 100ms);
  XDeleteProperty(d, w, property);
  const auto piece = wait_event(
      d,
      [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.state == PropertyNewValue;
      },
      500ms);
  EXPECT_FALSE(piece);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

TEST(X11ClipboardTest, NoOwnerMeansNoText) {
  {
    auto owner = open_clipboard();
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->set_text("gone soon"));
  }  // destroying the owner gives up the selection
  auto record = std::make_shared<test::InputRecord>();
  auto clipboard = open_clipboard();
  ASSERT_TRUE(clipboard);
  SystemInputInjector injector(std::make_unique<test::RecordingInputPlatform>(record),
                               std::move(clipboard));
  auto read = injector.get_clipboard_text();
  ASSERT_TRUE(read.has_error());
  EXPECT_EQ(read.error().text(), "Input error: Clipboard get failed: the clipboard holds no text");
}

TEST(X11ClipboardTest, CallsFromSeveralThreadsAtOnce) {
  auto clipboard = open_clipboard();
  ASSERT_TRUE(clipboard);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20; ++n) {
        EXPECT_TRUE(clipboard->set_text(fmt::format("{} {}", t, n)));
        auto read = clipboard->get_text();
        EXPECT_TRUE(read && read->size() >= 3);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  const auto last = convert("UTF8_STRING").bytes;
  EXPECT_EQ(*clipboard->get_text(), last);
}

TEST(X11ClipboardTest, LostServerFailsEveryCallWithoutEndingTheProcess) {
  test::PrivateXServer server;
  auto clipboard = open_x11_clipboard({.display = server.name(), .reply_timeout = 2000ms});
  ASSERT_TRUE(clipboard) << clipboard.error();
  ASSERT_TRUE((*clipboard)->set_text("before"));
  server.stop();
  for (int i = 0; i < 2; ++i) {
    auto set = (*clipboard)->set_text("after");
    ASSERT_TRUE(set.has_error());
    EXPECT_EQ(set.error().text(), "Input error: connection to the X server lost");
    auto got = (*clipboard)->get_text();
    ASSERT_TRUE(got.has_error());
    EXPECT_EQ(got.error().text(), "Input error: connection to the X server lost");
  }
}

}  // namespace
}  // namespace remote_desktop_core::input
