#include "remote_desktop_core/input/x11_clipboard.hpp"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <optional>

#include "remote_desktop_core/input/system_input_injector.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/private_x_server.hpp"
#include "tests/support/recording_input_platform.hpp"

namespace remote_desktop_core::input {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::kEventDeadline;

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
  const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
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

std::unique_ptr<Clipboard> open_clipboard() {
  auto c = open_x11_clipboard();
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

TEST(X11ClipboardTest, LargeTextsTravelWhole) {
  std::string text;
  for (int i = 0; text.size() < 65535; ++i)
    text += fmt::format("строка {}\n", i);
  auto owner = open_clipboard();
  auto reader = open_clipboard();
  ASSERT_TRUE(owner && reader);
  ASSERT_TRUE(owner->set_text(text));
  auto read = reader->get_text();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, text);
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
