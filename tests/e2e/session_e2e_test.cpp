// Two installations in two processes set up sessions through the test signaling server, inside
// the private network namespace that the test runs in: the sharing side captures its X display,
// the viewing side decodes, input goes back. The idle peer that never answers is a signaling
// client of this process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/connection/go_online.hpp"
#include "remote_desktop_core/input/input_event.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/e2e/driver_process.hpp"
#include "tests/e2e/eventually.hpp"
#include "tests/e2e/frame_marker.hpp"
#include "tests/e2e/screen_picture.hpp"
#include "tests/e2e/udp_sockets.hpp"
#include "tests/e2e/x_painter.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/signaling_server.hpp"
#include "tests/support/x_test_window.hpp"

namespace remote_desktop_core::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using remote_desktop_tests::SignalingServer;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* ID_A = "111-111-111";
constexpr const char* ID_B = "222-222-222";
constexpr const char* IDLE = "333-333-333";
constexpr const char* PASSWORD_A = "пароль-А-123";
constexpr const char* PASSWORD_B = "password-of-b";
constexpr const char* CANCELLED = "Connection error: Подключение отменено";

std::string display_a() {
  const char* name = std::getenv("RD_TEST_DISPLAY_A");
  return name ? name : "";
}
std::string display_b() {
  const char* name = std::getenv("RD_TEST_DISPLAY_B");
  return name ? name : "";
}

// The messages of one target in a driver's log, in order.
std::vector<std::string> messages(const std::string& log, const std::string& target) {
  std::vector<std::string> found;
  std::istringstream in(log);
  const std::string marker = " " + target + ": ";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(marker);
    if (at != std::string::npos)
      found.push_back(line.substr(at + marker.size()));
  }
  return found;
}
std::vector<std::string> session_lines(const DriverProcess& driver) {
  return messages(driver.log(), "remote_desktop_core::connection");
}

// Whether `first` occurs in `lines` and `second` occurs after it.
bool before(const std::vector<std::string>& lines, const std::string& first,
            const std::string& second) {
  const auto at = std::ranges::find(lines, first);
  return at != lines.end() && std::find(at, lines.end(), second) != lines.end();
}

// Within coding loss and the JPEG of the frame request.
constexpr int COLOUR_TOLERANCE = 40;

bool shows(const Picture& picture, const std::vector<Region>& regions) {
  return e2e::shows(picture, regions, COLOUR_TOLERANCE);
}

// Four solid quadrants of a width x height block at the screen's top left.
std::vector<Region> quadrants(int width, int height, std::vector<std::uint32_t> colours) {
  const int w = width / 2;
  const int h = height / 2;
  return {{0, 0, w, h, colours[0]},
          {w, 0, w, h, colours[1]},
          {0, h, w, h, colours[2]},
          {w, h, w, h, colours[3]}};
}

const std::vector<std::uint32_t> FIRST_COLOURS = {0xE02020, 0x20C020, 0x2040E0, 0xE0E020};
const std::vector<std::uint32_t> CHANGED_COLOURS = {0x20C0C0, 0xC020C0, 0xF0F0F0, 0x808080};

void paint_window(test::XTestWindow& window, const std::vector<Region>& regions) {
  window.paint([&](int x, int y) -> std::uint32_t {
    for (const Region& r : regions) {
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height)
        return r.rgb;
    }
    return 0;
  });
}

void paint_screen(XPainter& painter, const std::vector<Region>& regions) {
  for (const Region& r : regions) {
    const XPainter::Rect rect{r.x, r.y, r.width, r.height};
    painter.fill(r.rgb, {&rect, 1});
  }
  painter.sync();
}

// The next message of `type` on `client`, within `timeout`.
asio::awaitable<std::optional<network::signaling::SignalingMessage>> next_message(
    std::shared_ptr<network::signaling::SignalingClient> client, std::string type,
    std::chrono::milliseconds timeout) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline limit(executor, timeout);
  std::stop_token token = limit.token();
  auto message =
      co_await network::signaling::wait_for_message(*client, std::move(type), std::move(token));
  if (!message || message->has_error())
    co_return std::nullopt;
  co_return std::move(**message);
}

class SessionEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test windows open DISPLAY; the sharing side of the first sessions is display A.
    ASSERT_FALSE(display_a().empty()) << "RD_TEST_DISPLAY_A is not set";
    ASSERT_FALSE(display_b().empty()) << "RD_TEST_DISPLAY_B is not set";
    setenv("DISPLAY", display_a().c_str(), 1);
  }

  void SetUp() override {
    // Each registration gets an "ice-config" without payload, so the go-online step ends at once
    // and keeps the drivers' empty ICE lists.
    server_.set_after_register({SignalingServer::ice_config_message("null")});
  }

  std::unique_ptr<DriverProcess> start_driver(const std::string& id, const std::string& password,
                                              const std::string& display) {
    auto driver = std::make_unique<DriverProcess>(
        SESSION_DRIVER_PATH,
        std::vector<std::string>{"--signaling", server_.url("/vantu/ws"), "--id", id, "--password",
                                 password, "--local-address", "127.0.0.1"},
        std::vector<std::string>{"DISPLAY=" + display, "NO_COLOR=1"});
    EXPECT_TRUE(driver->call("online").ok) << driver->log();
    return driver;
  }

  // A registered peer that takes what is sent to it and never answers.
  void start_idle_peer() {
    idle_ = std::make_unique<connection::ConnectionManager>(
        connection::create_connection_manager(server_.url("/vantu/ws")));
    ASSERT_FALSE(runtime_.block_on(connection::connect_signaling(IDLE, *idle_)).has_error());
  }

  // The next message of `type` that reaches the idle peer, within `timeout`.
  std::optional<network::signaling::SignalingMessage> idle_receives(
      std::string type, std::chrono::milliseconds timeout) {
    return runtime_.block_on(next_message(idle_->signaling, std::move(type), timeout));
  }

  // Fires `driver`'s cancellation signal until the request `tag` is answered. A fire that comes
  // before the set-up has entered its wait is lost, so one is not enough.
  DriverProcess::Reply cancel_until_answered(DriverProcess& driver, int tag) {
    const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
    while (std::chrono::steady_clock::now() < deadline) {
      driver.call("cancel");
      if (auto reply = driver.wait_reply(tag, 300ms))
        return *reply;
    }
    return {false, "no reply"};
  }

  // Asks the viewer for pictures until one shows `regions`, within `timeout`.
  bool wait_for_picture(DriverProcess& viewer, const std::vector<Region>& regions,
                        std::chrono::milliseconds timeout) {
    return wait_for_picture(
        viewer, [&](const Picture& picture) { return shows(picture, regions); }, timeout);
  }
  bool wait_for_picture(DriverProcess& viewer, const std::function<bool(const Picture&)>& matches,
                        std::chrono::milliseconds timeout) {
    return e2e::wait_for_picture(viewer, ::testing::TempDir() + "/viewer_frame.jpg", matches,
                                 timeout)
        .matched;
  }

  std::string input(const input::InputEvent& event) {
    return "input " + input::serialize_input_event(event);
  }

  SignalingServer server_;
  runtime::Runtime runtime_{2, 2};
  std::unique_ptr<connection::ConnectionManager> idle_;
};

TEST_F(SessionEndToEndTest, CancelEndsTheViewersOfferWaitAndTheSharersAnswerWait) {
  start_idle_peer();
  auto a = start_driver(ID_A, PASSWORD_A, display_a());

  // Viewing a peer that never offers: the request reaches it, then the cancel ends the wait.
  const int viewing = a->send(std::string("view ") + IDLE + " any-password");
  EXPECT_TRUE(idle_receives("connect-request", EVENT_DEADLINE).has_value());
  EXPECT_EQ(cancel_until_answered(*a, viewing).text, CANCELLED);
  EXPECT_EQ(udp_sockets(), 0) << "a viewer that got no offer made no peer connection";

  // Sharing toward a peer that never answers: the offer reaches it with the peer connection's
  // candidates open here; the cancel closes that connection before the failure is answered.
  const int sharing = a->send(std::string("share ") + IDLE);
  std::optional<network::signaling::SignalingMessage> offer =
      idle_receives("offer", EVENT_DEADLINE);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->from, ID_A);
  EXPECT_GT(udp_sockets(), 0);
  EXPECT_EQ(cancel_until_answered(*a, sharing).text, CANCELLED);
  EXPECT_EQ(udp_sockets(), 0) << "the sharer's peer connection is still open";
  std::map<std::string, long long> stats = a->stats();
  EXPECT_EQ(stats["captures"], 0);
  EXPECT_EQ(stats["capturer_alive"], 0) << "the devices the failed set-up took are destroyed";
  EXPECT_EQ(stats["encoder_alive"], 0);

  EXPECT_THAT(session_lines(*a), Not(Contains(HasSubstr("Streaming started"))));
  EXPECT_EQ(a->finish(), 0) << a->errors();
}

TEST_F(SessionEndToEndTest, WrongPasswordIsRefusedAfterThePauseAndNothingIsStreamed) {
  auto a = start_driver(ID_A, PASSWORD_A, display_a());
  auto b = start_driver(ID_B, PASSWORD_B, display_b());
  ASSERT_TRUE(a->call("listen").ok);

  const auto asked = std::chrono::steady_clock::now();
  const DriverProcess::Reply refused = b->call(std::string("view ") + ID_A + " wrong-password");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Ошибка авторизации: Неверный пароль");
  EXPECT_GE(answered - asked, 1s) << "the refusal came before the first pause";
  EXPECT_THAT(messages(a->log(), "remote_desktop_core::network::auth_gate"),
              Contains("Неверный пароль, попытка 1, пауза 1 с"));

  EXPECT_EQ(a->stats()["captures"], 0) << "capture started without the password";
  EXPECT_FALSE(b->call("frame " + ::testing::TempDir() + "/none.jpg 0 0").ok);

  // The sharing side still waits for a further attempt; the cancel ends it.
  const std::size_t reports = a->report_count();
  a->call("cancel");
  std::optional<std::string> ended = a->wait_report("share-failed", reports, EVENT_DEADLINE);
  if (!ended) {
    a->call("cancel");
    ended = a->wait_report("share-failed", reports, EVENT_DEADLINE);
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_THAT(*ended, ::testing::AnyOf(HasSubstr("Подключение отменено"),
                                       HasSubstr("Собеседник ввёл неверный пароль и отключился")));
  std::map<std::string, long long> stats = a->stats();
  EXPECT_EQ(stats["captures"], 0);
  EXPECT_EQ(stats["capturer_alive"], 0);
  EXPECT_THAT(session_lines(*b), Not(Contains(HasSubstr("Connected to peer"))));
  EXPECT_EQ(a->finish(), 0) << a->errors();
  EXPECT_EQ(b->finish(), 0) << b->errors();
}

TEST_F(SessionEndToEndTest, SessionStreamsTheScreenTakesInputAndGivesWayToTheNextOne) {
  // Display A: a black screen with the test window on top, which shows the pattern and records
  // the input that reaches it. Display B: the pattern of the second session.
  XPainter screen_a(display_a());
  test::XTestWindow window(0, 0, 640, 480);
  paint_window(window, quadrants(640, 480, FIRST_COLOURS));
  XPainter screen_b(display_b());
  const std::vector<Region> pattern_b = quadrants(800, 600, CHANGED_COLOURS);
  paint_screen(screen_b, pattern_b);

  auto a = start_driver(ID_A, PASSWORD_A, display_a());
  auto b = start_driver(ID_B, PASSWORD_B, display_b());
  ASSERT_TRUE(a->call("listen").ok);
  ASSERT_TRUE(b->call("listen").ok);

  // B views A.
  const DriverProcess::Reply viewing = b->call(std::string("view ") + ID_A + " " + PASSWORD_A);
  ASSERT_TRUE(viewing.ok) << viewing.text << "\n" << b->log() << "\n" << a->log();
  EXPECT_EQ(viewing.text, "Viewing");
  ASSERT_TRUE(a->wait_report("sharing " + std::string(ID_B), 0, EVENT_DEADLINE).has_value())
      << a->log() << a->errors();
  EXPECT_TRUE(wait_for_picture(*b, quadrants(640, 480, FIRST_COLOURS), EVENT_DEADLINE)) << b->log();
  paint_window(window, quadrants(640, 480, CHANGED_COLOURS));
  EXPECT_TRUE(wait_for_picture(*b, quadrants(640, 480, CHANGED_COLOURS), EVENT_DEADLINE));

  // B's input reaches display A.
  window.events();
  EXPECT_TRUE(b->call(input(input::MouseMove{123, 234})).ok);
  EXPECT_THAT(window.wait_for_events(1, EVENT_DEADLINE), Contains("motion at 123,234"));
  EXPECT_EQ(test::query_pointer(window.display()), (test::PointerPosition{123, 234}));
  EXPECT_TRUE(b->call(input(input::MouseDown{input::MouseButton::Left, 200, 100})).ok);
  EXPECT_TRUE(b->call(input(input::MouseUp{input::MouseButton::Left, 200, 100})).ok);
  EXPECT_TRUE(b->call(input(input::KeyDown{"a", {}})).ok);
  EXPECT_TRUE(b->call(input(input::KeyUp{"a", {}})).ok);
  const std::vector<std::string> events = window.wait_for_events(6, EVENT_DEADLINE);
  EXPECT_THAT(events, Contains("press 1 at 200,100"));
  EXPECT_THAT(events, Contains("release 1 at 200,100"));
  EXPECT_THAT(events, Contains("key press a"));
  EXPECT_THAT(events, Contains("key release a"));

  // A views B while both still hold the first session: each set-up ends it before storing its
  // own, so A's capture stops and B's decoding of A ends.
  const DriverProcess::Reply reverse = a->call(std::string("view ") + ID_B + " " + PASSWORD_B);
  ASSERT_TRUE(reverse.ok) << reverse.text << "\n" << a->log();
  EXPECT_TRUE(eventually([&] { return a->stats()["capturer_alive"] == 0; }, EVENT_DEADLINE))
      << "A's pipeline still runs after its session was ended";
  EXPECT_TRUE(eventually(
      [&] {
        return !messages(b->log(), "remote_desktop_core::stream::view").empty() &&
               messages(b->log(), "remote_desktop_core::stream::view")
                   .back()
                   .starts_with("Приём видео завершён");
      },
      EVENT_DEADLINE));
  // Each side ended its first session before it stored the second. B's set-up may still run
  // when A's view is answered.
  ASSERT_TRUE(b->wait_report("sharing " + std::string(ID_A), 0, EVENT_DEADLINE).has_value())
      << b->log();
  EXPECT_TRUE(
      before(session_lines(*a), "Session disconnected", std::string("Connected to peer ") + ID_B));
  EXPECT_TRUE(before(session_lines(*b), "Session disconnected",
                     std::string("Streaming started to peer ") + ID_A));
  EXPECT_TRUE(wait_for_picture(*a, pattern_b, EVENT_DEADLINE)) << a->log();

  // Disconnect on both sides: B's pipeline stops, A's frame view goes.
  EXPECT_TRUE(b->call("disconnect").ok);
  EXPECT_TRUE(eventually([&] { return b->stats()["capturer_alive"] == 0; }, EVENT_DEADLINE));
  const long long captured = b->stats()["captures"];
  EXPECT_TRUE(a->call("disconnect").ok);
  EXPECT_FALSE(a->call("frame " + ::testing::TempDir() + "/none.jpg 0 0").ok);
  EXPECT_EQ(b->stats()["captures"], captured);
  for (DriverProcess* side : {a.get(), b.get()}) {
    EXPECT_EQ(std::ranges::count(session_lines(*side), std::string("Session disconnected")), 2);
  }

  EXPECT_EQ(a->finish(), 0) << a->errors();
  EXPECT_EQ(b->finish(), 0) << b->errors();
}

// A screen full of text makes access units far larger than one channel message; the viewer
// still shows the first picture and every later change, close to what the screen showed.
TEST_F(SessionEndToEndTest, ScreenFullOfTextReachesTheViewerAndSoDoItsChanges) {
  XPainter painter(display_a());
  TextScreen screen(painter);
  screen.write(0, screen.lines(), 1);
  screen.mark(1);
  const Picture first = screen.show();

  auto a = start_driver(ID_A, PASSWORD_A, display_a());
  auto b = start_driver(ID_B, PASSWORD_B, display_b());
  ASSERT_TRUE(a->call("listen").ok);
  const DriverProcess::Reply viewing = b->call(std::string("view ") + ID_A + " " + PASSWORD_A);
  ASSERT_TRUE(viewing.ok) << viewing.text << "\n" << b->log() << "\n" << a->log();

  // Within coding loss: at most one tile in a thousand visibly off. Three rewritten lines put
  // about 2.5 % of the tiles off, a new screen half of them.
  const auto close_to = [](const Picture& want) {
    return [&want](const Picture& seen) { return tiles_off(seen, want, 16) <= 0.001; };
  };
  ASSERT_TRUE(wait_for_picture(*b, close_to(first), EVENT_DEADLINE)) << b->log();

  // A few lines rewritten, then the whole screen.
  screen.write(10, 3, 2);
  screen.mark(2);
  const Picture few_lines = screen.show();
  EXPECT_TRUE(wait_for_picture(*b, close_to(few_lines), EVENT_DEADLINE)) << b->log();
  screen.write(0, screen.lines(), 3);
  screen.mark(3);
  const Picture whole = screen.show();
  EXPECT_TRUE(wait_for_picture(*b, close_to(whole), EVENT_DEADLINE)) << b->log();

  EXPECT_GT(a->stats()["largest_frame"], static_cast<long long>(network::MAX_CHANNEL_MESSAGE))
      << "every access unit fitted into one message";
  EXPECT_EQ(a->finish(), 0) << a->errors();
  EXPECT_EQ(b->finish(), 0) << b->errors();
}

}  // namespace
}  // namespace remote_desktop_core::e2e
