#include "remote_desktop_core/capture/x11_capturer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "remote_desktop_core/capture/capturer_factory.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "tests/support/private_x_server.hpp"
#include "tests/support/x_test_window.hpp"

namespace remote_desktop_core::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto TIMEOUT = 100ms;
constexpr int LEFT = 200;
constexpr int TOP = 100;
constexpr unsigned WIDTH = 64;
constexpr unsigned HEIGHT = 48;

// Every pixel of the window differs from its neighbours in all three channels.
std::uint32_t first_pattern(int x, int y) {
  return static_cast<std::uint32_t>((x * 4) << 16 | (y * 5) << 8 | ((x * 3 + y * 7) & 0xFF));
}
std::uint32_t second_pattern(int x, int y) {
  return first_pattern(x, y) ^ 0x00FFFFFF;
}

// The BGRA bytes that the capture of colour 0xRRGGBB must hold.
void expect_pixel(const Frame& frame, int x, int y, std::uint32_t rgb) {
  const std::size_t o =
      static_cast<std::size_t>(y) * frame.stride + static_cast<std::size_t>(x) * 4;
  ASSERT_LE(o + 4, frame.data.size());
  const std::uint8_t expected[4] = {static_cast<std::uint8_t>(rgb),
                                    static_cast<std::uint8_t>(rgb >> 8),
                                    static_cast<std::uint8_t>(rgb >> 16), 0xFF};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(frame.data[o + i], expected[i]) << "pixel " << x << "," << y << " byte " << i;
  }
}

void expect_window_shows(const Frame& frame, std::uint32_t (*pattern)(int, int)) {
  for (int y = 0; y < static_cast<int>(HEIGHT); ++y) {
    for (int x = 0; x < static_cast<int>(WIDTH); ++x) {
      expect_pixel(frame, LEFT + x, TOP + y, pattern(x, y));
      if (testing::Test::HasFatalFailure())
        return;
    }
  }
}

class X11CapturerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_x11_capture({.display = "", .frame_timeout = TIMEOUT});
    ASSERT_TRUE(opened) << opened.error();
    capturer = std::move(*opened);
  }

  std::unique_ptr<ScreenCapturer> capturer;
};

TEST_F(X11CapturerTest, OpeningCountsAsAChangeSoTheFirstCallCopiesAtOnce) {
  test::XTestWindow window(LEFT, TOP, WIDTH, HEIGHT);
  window.paint(first_pattern);
  auto fresh = open_x11_capture({.display = "", .frame_timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(fresh) << fresh.error();
  const auto start = Clock::now();
  auto frame = (*fresh)->capture_frame();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "waited for the time-out";
  ASSERT_TRUE(frame) << frame.error();
  expect_window_shows(*frame, first_pattern);
}

TEST(X11CapturerNotReadyTest, AnswersNotReadyUntilAFirstCopy) {
  auto capturer =
      open_x11_capture({.display = "", .frame_timeout = TIMEOUT, .copy_at_open = false});
  ASSERT_TRUE(capturer) << capturer.error();
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    auto frame = (*capturer)->capture_frame();
    EXPECT_GE(Clock::now() - start, TIMEOUT);
    ASSERT_TRUE(frame.has_error());
    EXPECT_EQ(frame.error().text(), "Capture error: кадр ещё не готов");
  }
  test::XTestWindow window(LEFT, TOP, WIDTH, HEIGHT);
  window.paint(first_pattern);
  auto frame = (*capturer)->capture_frame();
  ASSERT_TRUE(frame) << frame.error();
  expect_window_shows(*frame, first_pattern);
}

TEST_F(X11CapturerTest, CopiesTheDrawnPatternAsOpaqueBgraWithTheImageStride) {
  test::XTestWindow window(LEFT, TOP, WIDTH, HEIGHT);
  window.paint(first_pattern);
  const auto before = unix_millis_now();
  auto frame = capturer->capture_frame();
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_GE(frame->timestamp, before);
  EXPECT_LE(frame->timestamp, unix_millis_now());
  EXPECT_EQ(frame->format, PixelFormat::Bgra);
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_EQ(frame->height, 1080u);
  EXPECT_EQ(capturer->capturer_width(), 1920u);
  EXPECT_EQ(capturer->capturer_height(), 1080u);
  // 32 bits per pixel, rows padded to 32 bits: no padding at this width.
  EXPECT_EQ(frame->stride, 1920u * 4);
  EXPECT_EQ(frame->data.size(), std::size_t{frame->stride} * frame->height);
  expect_window_shows(*frame, first_pattern);
  for (std::size_t i = 3; i < frame->data.size(); i += 4) {
    ASSERT_EQ(frame->data[i], 0xFF) << "alpha at byte " << i;
  }
}

// Nothing changed: after the time-out a repeated frame, without pixels, of the same size.
TEST_F(X11CapturerTest, UnchangedScreenAnswersWithARepeatedFrameAfterTheTimeout) {
  test::XTestWindow window(LEFT, TOP, WIDTH, HEIGHT);
  window.paint(first_pattern);
  auto first = capturer->capture_frame();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->repeated);

  const auto start = Clock::now();
  auto again = capturer->capture_frame();
  EXPECT_GE(Clock::now() - start, TIMEOUT);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->repeated);
  EXPECT_TRUE(again->data.empty());
  EXPECT_TRUE(again->changed.empty());
  EXPECT_EQ(again->width, first->width);
  EXPECT_EQ(again->height, first->height);
  EXPECT_EQ(again->stride, first->stride);
  EXPECT_EQ(again->format, PixelFormat::Bgra);
  EXPECT_GE(again->timestamp, first->timestamp + 100);
}

TEST_F(X11CapturerTest, EveryLaterChangeIsCopiedAgain) {
  test::XTestWindow window(LEFT, TOP, WIDTH, HEIGHT);
  window.paint(first_pattern);
  auto first = capturer->capture_frame();
  ASSERT_TRUE(first) << first.error();
  expect_window_shows(*first, first_pattern);

  window.paint(second_pattern);
  auto second = capturer->capture_frame();
  ASSERT_TRUE(second) << second.error();
  expect_window_shows(*second, second_pattern);

  window.paint(first_pattern);
  auto third = capturer->capture_frame();
  ASSERT_TRUE(third) << third.error();
  expect_window_shows(*third, first_pattern);
}

// The BGRA bytes of a screen filled with `rgb`, as the capturer gives them.
void fill(std::vector<std::uint8_t>& picture, std::uint32_t stride, const Rect& r,
          std::uint32_t rgb) {
  for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
    for (std::uint32_t x = r.x; x < r.x + r.width; ++x) {
      std::uint8_t* p = picture.data() + std::size_t{y} * stride + std::size_t{x} * 4;
      p[0] = static_cast<std::uint8_t>(rgb);
      p[1] = static_cast<std::uint8_t>(rgb >> 8);
      p[2] = static_cast<std::uint8_t>(rgb >> 16);
      p[3] = 0xFF;
    }
  }
}

// After a first whole frame, a frame lists the rows that changed, each band with the columns
// that changed in it, and holds the whole picture: in the buffer of the first frame when that
// was given back, in a new one otherwise.
TEST(X11CapturerDamageTest, FrameListsTheChangedAreasAndHoldsTheWholePicture) {
  struct Case {
    const char* name;
    std::vector<Rect> fills;
    std::vector<Rect> changed;
  };
  const Case cases[] = {
      {"one rectangle", {{50, 60, 20, 10}}, {{50, 60, 20, 10}}},
      {"two far apart", {{10, 20, 5, 5}, {200, 150, 30, 4}}, {{10, 20, 5, 5}, {200, 150, 30, 4}}},
      // Rows closer than a band's gap are read as one band.
      {"two close together", {{10, 20, 5, 5}, {100, 30, 8, 2}}, {{10, 20, 98, 12}}},
      {"the whole screen", {{0, 0, 320, 240}}, {{0, 0, 320, 240}}},
  };
  test::PrivateXServer server("320x240x24");
  server.fill_root(0, 0, 320, 240, 0x000000);
  for (const bool give_back : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (give_back ? ", given back" : ", kept"));
      auto capturer = open_x11_capture({.display = server.name(), .frame_timeout = TIMEOUT});
      ASSERT_TRUE(capturer) << capturer.error();
      auto first = (*capturer)->capture_frame();
      ASSERT_TRUE(first) << first.error();
      EXPECT_TRUE(first->changed.empty()) << "the first frame is whole";
      ASSERT_EQ(first->data.size(), std::size_t{first->stride} * 240);
      std::vector<std::uint8_t> expected = first->data;
      const std::uint8_t* buffer = first->data.data();
      if (give_back)
        (*capturer)->give_back(std::move(*first));

      std::uint32_t colour = 0x102030;
      for (const Rect& r : c.fills) {
        colour += 0x204010;
        server.fill_root(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.width),
                         static_cast<int>(r.height), colour);
        fill(expected, first->stride, r, colour);
      }
      auto second = (*capturer)->capture_frame();
      ASSERT_TRUE(second) << second.error();
      EXPECT_FALSE(second->repeated);
      EXPECT_EQ(second->changed, c.changed);
      EXPECT_TRUE(second->data == expected) << "the picture differs from the screen";
      EXPECT_EQ(second->data.data() == buffer, give_back);
      // The screen as it is now, for the next case.
      server.fill_root(0, 0, 320, 240, 0x000000);
    }
  }
}

// A change beyond the primary monitor needs no copy: the frame repeats the last one.
TEST(X11CapturerDamageTest, ChangeBeyondThePrimaryMonitorGivesARepeatedFrame) {
  test::PrivateXServer server;
  server.add_monitor("LEFT", 0, 0, 320, 480, false);
  server.add_monitor("RIGHT", 320, 0, 320, 480, true);
  auto capturer = open_x11_capture({.display = server.name(), .frame_timeout = TIMEOUT});
  ASSERT_TRUE(capturer) << capturer.error();
  auto first = (*capturer)->capture_frame();
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->repeated);

  server.fill_root(0, 0, 320, 480, 0xFFFFFF);
  auto beyond = (*capturer)->capture_frame();
  ASSERT_TRUE(beyond) << beyond.error();
  EXPECT_TRUE(beyond->repeated);
  EXPECT_TRUE(beyond->data.empty());

  server.fill_root(319, 0, 2, 1, 0xFFFFFF);
  auto across = (*capturer)->capture_frame();
  ASSERT_TRUE(across) << across.error();
  EXPECT_FALSE(across->repeated);
  EXPECT_EQ(across->changed, (std::vector<Rect>{{0, 0, 1, 1}}));
  expect_pixel(*across, 0, 0, 0xFFFFFF);
}

// The screen image lies in System V shared memory that only this user may read or write, and
// that has no key: no other process can attach it.
TEST(X11CapturerSharedMemoryTest, SegmentIsPrivateToThisUser) {
  auto capturer = open_x11_capture({.display = "", .frame_timeout = TIMEOUT});
  ASSERT_TRUE(capturer) << capturer.error();
  std::ifstream table("/proc/sysvipc/shm");
  std::string header;
  std::getline(table, header);
  int found = 0;
  long key = 0;
  long id = 0;
  long size = 0;
  long creator = 0;
  std::string perms;
  std::string rest;
  while (table >> key >> id >> perms >> size >> creator && std::getline(table, rest)) {
    if (creator != getpid() || size != 1920 * 1080 * 4)
      continue;
    ++found;
    EXPECT_EQ(key, 0) << "IPC_PRIVATE";
    EXPECT_EQ(std::stoi(perms, nullptr, 8) & 0777, 0600) << perms;
  }
  EXPECT_EQ(found, 1);
}

// The System V shared-memory segments mapped into this process.
int mapped_segments() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/SYSV") != std::string::npos)
      ++count;
  }
  return count;
}

// Each new size has an image of its own; the old one's segment leaves this process with it, and
// the last one with the capturer.
TEST(X11CapturerSharedMemoryTest, SegmentsGoWithTheirImages) {
  test::PrivateXServer server("1024x768x24");
  const int before = mapped_segments();
  {
    auto capturer = open_x11_capture({.display = server.name(), .frame_timeout = TIMEOUT});
    ASSERT_TRUE(capturer) << capturer.error();
    EXPECT_EQ(mapped_segments(), before + 1);
    for (const int width : {800, 640, 1024}) {
      server.resize(width, width * 3 / 4);
      auto frame = (*capturer)->capture_frame();
      ASSERT_TRUE(frame) << frame.error();
      ASSERT_EQ(frame->width, static_cast<std::uint32_t>(width));
      EXPECT_EQ(mapped_segments(), before + 1) << width;
    }
  }
  EXPECT_EQ(mapped_segments(), before);
}

TEST(X11CapturerPrimaryScreenTest, CapturesOnlyThePrimaryMonitor) {
  test::PrivateXServer server;
  // Two monitors side by side on the 640x480 screen; the right one is primary.
  server.add_monitor("LEFT", 0, 0, 320, 480, false);
  server.add_monitor("RIGHT", 320, 0, 320, 480, true);
  auto capturer = open_x11_capture({.display = server.name(), .frame_timeout = TIMEOUT});
  ASSERT_TRUE(capturer) << capturer.error();
  EXPECT_EQ((*capturer)->capturer_width(), 320u);
  EXPECT_EQ((*capturer)->capturer_height(), 480u);

  // Only the primary monitor's first column is white.
  server.fill_root(0, 0, 640, 480, 0x000000);
  server.fill_root(320, 0, 1, 480, 0xFFFFFF);
  auto frame = (*capturer)->capture_frame();
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->width, 320u);
  EXPECT_EQ(frame->stride, 320u * 4);
  ASSERT_EQ(frame->data.size(), 320u * 4 * 480);
  expect_pixel(*frame, 0, 0, 0xFFFFFF);
  expect_pixel(*frame, 0, 479, 0xFFFFFF);
  expect_pixel(*frame, 1, 0, 0x000000);
  expect_pixel(*frame, 319, 479, 0x000000);
}

// A resized screen is followed: the next frame is a whole copy at the new size, smaller or
// larger, with no failed capture in between.
TEST(X11CapturerResizeTest, FramesFollowTheScreensNewSize) {
  test::PrivateXServer server("1024x768x24");
  auto capturer = open_x11_capture({.display = server.name(), .frame_timeout = TIMEOUT});
  ASSERT_TRUE(capturer) << capturer.error();
  struct Size {
    int width;
    int height;
  };
  for (const Size size : {Size{1024, 768}, Size{800, 600}, Size{640, 480}, Size{1024, 768}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    if ((*capturer)->capturer_width() != static_cast<std::uint32_t>(size.width))
      server.resize(size.width, size.height);
    server.fill_root(0, 0, size.width, size.height, 0x000000);
    server.fill_root(size.width - 1, size.height - 1, 1, 1, 0xFFFFFF);
    auto frame = (*capturer)->capture_frame();
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->width, static_cast<std::uint32_t>(size.width));
    EXPECT_EQ(frame->height, static_cast<std::uint32_t>(size.height));
    EXPECT_EQ((*capturer)->capturer_width(), frame->width);
    EXPECT_EQ((*capturer)->capturer_height(), frame->height);
    EXPECT_EQ(frame->stride, frame->width * 4);
    ASSERT_EQ(frame->data.size(), std::size_t{frame->stride} * frame->height);
    expect_pixel(*frame, 0, 0, 0x000000);
    expect_pixel(*frame, size.width - 1, size.height - 1, 0xFFFFFF);
  }
}

TEST(X11CapturerConnectionTest, LostServerFailsEachCaptureWithoutEndingTheProcess) {
  test::PrivateXServer server;
  auto capturer = open_x11_capture({.display = server.name(), .frame_timeout = TIMEOUT});
  ASSERT_TRUE(capturer) << capturer.error();
  server.stop();
  // The loss is met on another thread than the one that closes the connection, as when the
  // pipeline task moves between workers.
  std::thread([&] {
    for (int i = 0; i < 2; ++i) {
      auto frame = (*capturer)->capture_frame();
      ASSERT_TRUE(frame.has_error());
      EXPECT_EQ(frame.error().text(), "Capture error: connection to the X server lost");
    }
  }).join();
  capturer->reset();  // closing a broken connection must not end the process either
}

// The factory's line names the X11 method and comes before opening, so also when opening fails.
TEST(CaptureFactoryTest, LogsTheMethodThenOpens) {
  struct Case {
    const char* display;
    std::optional<std::string> error;
  };
  const char* test_display = std::getenv("DISPLAY");
  ASSERT_NE(test_display, nullptr);
  const std::string saved = test_display;
  const Case cases[] = {
      {saved.c_str(), std::nullopt},
      {":97531", "Capture error: XOpenDisplay: cannot open display \":97531\""},
  };
  for (const auto& c : cases) {
    setenv("DISPLAY", c.display, 1);
    log::CaptureSink sink;
    auto capturer = create_screen_capturer();
    setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_EQ(
        sink.lines(),
        (std::vector<log::CapturedLine>{{log::Level::info, "remote_desktop_core::capture::factory",
                                         "X11 — захват через MIT-SHM"}}))
        << c.display;
    if (c.error) {
      ASSERT_TRUE(capturer.has_error()) << c.display;
      EXPECT_EQ(capturer.error().text(), *c.error);
    } else {
      ASSERT_TRUE(capturer) << capturer.error();
      EXPECT_EQ((*capturer)->capturer_width(), 1920u);
      EXPECT_EQ((*capturer)->capturer_height(), 1080u);
    }
  }
}

}  // namespace
}  // namespace remote_desktop_core::capture
