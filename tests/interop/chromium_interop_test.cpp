// Our program against a WebRTC stack and an H.264 decoder that nobody here wrote: Debian's
// Chromium with WebCodecs (chromium_peer.mjs, peer.js), in both roles. Everything happens inside
// the network namespace that the test runs in: the test signaling server on loopback, and host
// candidates on the one address of the namespace's link, with no ICE servers on either side.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/driver_process.hpp"
#include "tests/e2e/eventually.hpp"
#include "tests/e2e/screen_picture.hpp"
#include "tests/e2e/x_painter.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/libx264.hpp"
#include "tests/support/signaling_server.hpp"
#include "tests/support/x_test_window.hpp"

// After gtest, whose None it would replace.
#include <X11/Xlib.h>

namespace remote_desktop_core::e2e {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using remote_desktop_tests::SignalingServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The address of the namespace's link (the test's WRAPPER), where both sides gather.
constexpr const char* LINK_ADDRESS = "10.78.0.1";
constexpr const char* OURS = "111-111-111";
constexpr const char* CHROMIUM = "444-444-444";
constexpr const char* PASSWORD = "interop-пароль";

// Colours off by at most this many levels: coding loss, for our viewer its JPEG, and for
// Chromium our encoder's conversion, which truncates (blue comes back 4 levels short). Without
// the colour description, Chromium's errors reached 29 and ours 46.
constexpr int COLOUR_TOLERANCE = 6;
// Text is legible when at most one 8 x 8 tile in a thousand is visibly off in brightness.
constexpr int TILE_TOLERANCE = 16;
constexpr double TILES_OFF = 0.001;

std::string display_a() {
  const char* name = std::getenv("RD_TEST_DISPLAY_A");
  return name ? name : "";
}

// Saturated colours, which a wrong matrix or range moves furthest, and greys, in a row of
// patches from (x, y).
std::vector<Region> patches(int x, int y, int side) {
  const std::uint32_t colours[] = {0xE02020, 0x20C020, 0x2040E0, 0xE0E020,
                                   0x20C0C0, 0xC020C0, 0xF0F0F0, 0x404040};
  std::vector<Region> out;
  for (std::uint32_t colour : colours) {
    out.push_back({x, y, side, side, colour});
    x += side + side / 4;
  }
  return out;
}

std::function<bool(const Picture&)> close_to(const Picture& want,
                                             const std::vector<Region>& regions) {
  return [&want, &regions](const Picture& seen) {
    return shows(seen, regions, COLOUR_TOLERANCE) &&
           tiles_off(seen, want, TILE_TOLERANCE) <= TILES_OFF;
  };
}

std::string described(const SeenPicture& seen, const Picture& want) {
  if (!seen.last)
    return "no picture";
  return "last picture: " + std::to_string(seen.last->width) + "x" +
         std::to_string(seen.last->height) + ", PSNR " + std::to_string(psnr(*seen.last, want)) +
         " dB, tiles off " + std::to_string(tiles_off(*seen.last, want, TILE_TOLERANCE));
}

class ChromiumInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(display_a().empty()) << "RD_TEST_DISPLAY_A is not set";
    setenv("DISPLAY", display_a().c_str(), 1);
  }

  void SetUp() override {
    // The go-online step ends at once and keeps the driver's empty ICE server list.
    server_.set_after_register({SignalingServer::ice_config_message("null")});
  }

  std::unique_ptr<DriverProcess> start_ours() {
    auto driver = std::make_unique<DriverProcess>(
        SESSION_DRIVER_PATH,
        std::vector<std::string>{"--signaling", server_.url("/vantu/ws"), "--id", OURS,
                                 "--password", PASSWORD, "--local-address", LINK_ADDRESS},
        std::vector<std::string>{"DISPLAY=" + display_a(), "NO_COLOR=1"});
    EXPECT_TRUE(driver->call("online").ok) << driver->log();
    return driver;
  }

  std::unique_ptr<DriverProcess> start_chromium() {
    return std::make_unique<DriverProcess>(
        RD_NODE_PATH,
        std::vector<std::string>{CHROMIUM_PEER_SCRIPT, "--signaling", server_.url("/vantu/ws"),
                                 "--id", CHROMIUM},
        std::vector<std::string>{});
  }

  SignalingServer server_;
};

// Chromium views our screen: a screen full of text with a row of colour patches, as our capture,
// encoder, frame sender and data channel give it, decoded by WebCodecs and drawn on a canvas.
TEST_F(ChromiumInteropTest, ChromiumViewsOurScreen) {
  XPainter painter(display_a());
  TextScreen screen(painter);
  screen.write(0, screen.lines(), 1);
  const std::vector<Region> colours = patches(96, 240, 120);
  for (const Region& r : colours)
    screen.fill(r.rgb, {{r.x, r.y, r.width, r.height}});
  const Picture want = screen.show();

  auto ours = start_ours();
  ASSERT_TRUE(ours->call("listen").ok);
  auto chromium = start_chromium();
  const std::string password = PASSWORD;
  const DriverProcess::Reply viewing =
      chromium->call(std::string("view ") + OURS + " " + password, EVENT_DEADLINE);
  // Where a view that did not come stopped: the connection's states as Chromium sees them.
  ASSERT_TRUE(viewing.ok) << viewing.text << "\n"
                          << chromium->call("stats").text << "\n"
                          << chromium->log() << ours->log();
  // Chromium reads our description's message size.
  EXPECT_EQ(viewing.text, "Viewing remote-desktop max-message-size=65535");
  ASSERT_TRUE(ours->wait_report(std::string("sharing ") + CHROMIUM, 0, EVENT_DEADLINE))
      << ours->log();

  const SeenPicture seen = wait_for_picture(*chromium, ::testing::TempDir() + "/chromium.ppm",
                                            close_to(want, colours), EVENT_DEADLINE);
  EXPECT_TRUE(seen.matched) << described(seen, want) << "\n" << chromium->log();
  if (seen.last)
    RecordProperty("psnr_db", std::to_string(psnr(*seen.last, want)));

  // Its input reaches our screen.
  EXPECT_TRUE(chromium->call(R"(input {"MouseMove":{"x":321,"y":234}})").ok);
  std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display_a().c_str()), XCloseDisplay);
  ASSERT_TRUE(x);
  EXPECT_TRUE(eventually(
      [&] {
        return test::query_pointer(x.get()) == test::PointerPosition{321, 234};
      },
      EVENT_DEADLINE));

  // It honours the size we read: the largest message goes, one more byte is refused there, and
  // the session goes on.
  EXPECT_EQ(chromium->call("send 65535").text, "sent, channel open");
  EXPECT_THAT(chromium->call("send 65536").text, StartsWith("TypeError"));
  const DriverProcess::Reply stats = chromium->call("stats");
  EXPECT_THAT(stats.text, HasSubstr("empty_frames=0 "));
  EXPECT_THAT(stats.text, HasSubstr("channel=open errors=[]"));
  EXPECT_THAT(stats.text, Not(HasSubstr("decoded=0 ")));

  EXPECT_EQ(chromium->finish(), 0) << chromium->errors();
  EXPECT_EQ(ours->finish(), 0) << ours->errors();
}

// Our program views Chromium's screen: a picture that libx264 encoded in BT.709 full range, as a
// browser's or a camera's encoder writes, sent by the page in kind 1 or kind 5 messages.
TEST_F(ChromiumInteropTest, OurViewerShowsChromiumsScreen) {
  Picture shared{1280, 720, std::vector<unsigned char>(std::size_t{1280} * 720 * 3)};
  for (std::size_t i = 0; i < shared.rgb.size(); i += 3) {
    const std::size_t pixel = i / 3;
    const bool stripe = (pixel % 1280 / 4 + pixel / 1280 / 4) % 2 == 0;
    shared.rgb[i] = shared.rgb[i + 1] = shared.rgb[i + 2] = stripe ? 0xF0 : 0x30;
  }
  const std::vector<Region> colours = patches(64, 200, 112);
  for (const Region& r : colours) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        unsigned char* p = &shared.rgb[(std::size_t(y) * shared.width + x) * 3];
        p[0] = static_cast<unsigned char>(r.rgb >> 16);
        p[1] = static_cast<unsigned char>(r.rgb >> 8);
        p[2] = static_cast<unsigned char>(r.rgb);
      }
    }
  }
  const std::string picture = ::testing::TempDir() + "/shared.ppm";
  const std::string stream = ::testing::TempDir() + "/shared.h264";
  ASSERT_TRUE(write_ppm(shared, picture));
  ASSERT_FALSE(remote_desktop_tests::libx264_stream(picture, stream,
                                                    remote_desktop_tests::BT709_FULL_SCALE,
                                                    remote_desktop_tests::BT709_FULL_FLAGS)
                   .empty());

  auto chromium = start_chromium();
  const std::string password = PASSWORD;
  const int sharing = chromium->send("share " + password + " " + stream + " 300");
  ASSERT_TRUE(server_.wait_until(
      [](const std::vector<remote_desktop_tests::ServerConnection>& connections) {
        return std::ranges::any_of(connections, [](const auto& c) {
          return c.open && c.registered_id == std::optional<std::string>(CHROMIUM);
        });
      },
      EVENT_DEADLINE))
      << chromium->log();
  auto ours = start_ours();
  const DriverProcess::Reply viewing =
      ours->call(std::string("view ") + CHROMIUM + " " + password, EVENT_DEADLINE);
  ASSERT_TRUE(viewing.ok) << viewing.text << "\n" << ours->log() << chromium->log();
  const std::optional<DriverProcess::Reply> shared_reply =
      chromium->wait_reply(sharing, EVENT_DEADLINE);
  ASSERT_TRUE(shared_reply && shared_reply->ok) << chromium->log();
  EXPECT_EQ(shared_reply->text, std::string("Sharing to ") + OURS + " max-message-size=65535");

  const SeenPicture seen = wait_for_picture(*ours, ::testing::TempDir() + "/ours.jpg",
                                            close_to(shared, colours), EVENT_DEADLINE);
  EXPECT_TRUE(seen.matched) << described(seen, shared) << "\n" << ours->log();

  EXPECT_EQ(ours->finish(), 0) << ours->errors();
  EXPECT_EQ(chromium->finish(), 0) << chromium->errors();
}

}  // namespace
}  // namespace remote_desktop_core::e2e
