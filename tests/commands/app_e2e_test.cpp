// Two application states in two processes, each behind its command dispatcher as the page would
// drive it, connected through the test signaling server inside the private network namespace
// that the test runs in. A shares display A; B views it, gets frames through next_frame and
// moves A's pointer through send_input.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/commands/answer_recorder.hpp"
#include "tests/commands/frame_packet.hpp"
#include "tests/e2e/driver_process.hpp"
#include "tests/e2e/eventually.hpp"
#include "tests/shell/temp_folder.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/signaling_server.hpp"
#include "tests/support/x_test_window.hpp"

namespace remote_desktop_app::commands::testing {

using shell::testing::TempFolder;
namespace {

using namespace std::chrono_literals;
using remote_desktop_core::e2e::DriverProcess;
using remote_desktop_core::e2e::eventually;
using remote_desktop_tests::EVENT_DEADLINE;
using remote_desktop_tests::SignalingServer;

constexpr const char* PASSWORD_A = "пароль-А-123";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The test window on display A: four coloured quadrants at the screen's top left.
constexpr int WINDOW = 400;
constexpr std::uint32_t COLOURS[4] = {0xE02020, 0x20C020, 0x2040E0, 0xE0E020};

bool shows_window(const FramePacket& frame) {
  const int h = WINDOW / 4;
  return frame.shows(h, h, COLOURS[0]) && frame.shows(3 * h, h, COLOURS[1]) &&
         frame.shows(h, 3 * h, COLOURS[2]) && frame.shows(3 * h, 3 * h, COLOURS[3]);
}

class AppEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(env("RD_TEST_DISPLAY_A").empty()) << "RD_TEST_DISPLAY_A is not set";
    ASSERT_FALSE(env("RD_TEST_DISPLAY_B").empty()) << "RD_TEST_DISPLAY_B is not set";
    // The test window and the pointer checks are on A's screen.
    setenv("DISPLAY", env("RD_TEST_DISPLAY_A").c_str(), 1);
  }

  void SetUp() override {
    // An "ice-config" without payload right after each registration ends the go-online step's
    // wait at once.
    server_.set_after_register({SignalingServer::ice_config_message("null")});
    window_.paint(
        [](int x, int y) { return COLOURS[(y >= WINDOW / 2) * 2 + (x >= WINDOW / 2)]; });
  }

  std::unique_ptr<DriverProcess> start(const std::string& display, const TempFolder& folder,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--local-address", "127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<DriverProcess>(
        COMMAND_DRIVER_PATH, std::move(args),
        std::vector<std::string>{"DISPLAY=" + display, "APPDATA=" + folder.path().string(),
                                 "SIGNALING_URL=" + server_.url("/vantu/ws"), "NO_COLOR=1"});
  }

  static Answer call(DriverProcess& driver, const std::string& name,
                     const std::string& args = "{}") {
    return answer(driver.call(name + " " + args, EVENT_DEADLINE));
  }
  static Answer answer(const DriverProcess::Reply& reply) {
    if (!reply.ok)
      return Answer::reject(reply.text);
    if (reply.text.starts_with("bytes "))
      return Answer::bytes(from_hex(reply.text.substr(6)));
    if (reply.text == "bytes")
      return Answer::bytes({});
    return Answer::json(reply.text.substr(reply.text.find(' ') + 1));
  }

  // A stores its password and goes online; its peer ID as a JSON string.
  static std::string online_with_password(DriverProcess& a) {
    EXPECT_EQ(call(a, "set_password", std::string(R"({"password":")") + PASSWORD_A + "\"}"),
              Answer::json("null"));
    EXPECT_EQ(call(a, "go_online"), Answer::json("\"Online\""));
    return id_of(a);
  }

  static std::string view_a(const std::string& id_a, const std::string& password = PASSWORD_A) {
    return R"({"peerId":)" + id_a + R"(,"password":")" + password + "\"}";
  }

  static std::string id_of(DriverProcess& driver) {
    const Answer id = call(driver, "get_session_id");
    EXPECT_EQ(id.kind, Answer::Kind::json);
    return id.text;  // already a JSON string
  }

  // Polls next_frame as the page does until a frame shows the test window.
  static std::optional<FramePacket> frame_of_window(DriverProcess& viewer) {
    std::optional<FramePacket> found;
    std::uint64_t known = 0;
    eventually(
        [&] {
          const Answer body =
              call(viewer, "next_frame", R"({"knownSeq":)" + std::to_string(known) + "}");
          std::optional<FramePacket> frame = read_frame_packet(body.data);
          if (frame) {
            known = frame->seq;
            if (shows_window(*frame))
              found = std::move(frame);
          }
          return found.has_value();
        },
        EVENT_DEADLINE);
    return found;
  }

  SignalingServer server_;
  remote_desktop_core::test::XTestWindow window_{0, 0, WINDOW, WINDOW};
  TempFolder folder_a_, folder_b_;
};

TEST_F(AppEndToEndTest, ViewerSeesAndControlsTheListeningSide) {
  auto a = start(env("RD_TEST_DISPLAY_A"), folder_a_);
  auto b = start(env("RD_TEST_DISPLAY_B"), folder_b_);
  const std::string id_a = online_with_password(*a);

  ASSERT_EQ(call(*b, "start_viewing", view_a(id_a)), Answer::json("\"Viewing\""))
      << a->log() << b->log();
  std::optional<FramePacket> frame = frame_of_window(*b);
  ASSERT_TRUE(frame) << "no frame showed A's screen" << a->log() << b->log();
  EXPECT_GE(frame->seq, 1u);
  EXPECT_EQ(frame->width, static_cast<std::uint32_t>(frame->jpeg_width));
  EXPECT_EQ(frame->height, static_cast<std::uint32_t>(frame->jpeg_height));
  EXPECT_GE(frame->jpeg_width, WINDOW);

  // The newest number asks for nothing new; the still screen gives no newer picture for long.
  EXPECT_TRUE(eventually(
      [&] {
        const Answer body =
            call(*b, "next_frame", R"({"knownSeq":)" + std::to_string(frame->seq) + "}");
        if (body.kind == Answer::Kind::bytes && body.data.empty())
          return true;
        if (std::optional<FramePacket> newer = read_frame_packet(body.data))
          frame = std::move(newer);
        return false;
      },
      EVENT_DEADLINE));

  // B's pointer events move A's pointer.
  remote_desktop_core::test::PointerPosition target{WINDOW / 3, WINDOW / 5};
  ASSERT_EQ(call(*b, "send_input",
                 R"({"event":{"MouseMove":{"x":)" + std::to_string(target.x) + R"(,"y":)" +
                     std::to_string(target.y) + "}}}"),
            Answer::json("null"));
  EXPECT_TRUE(eventually(
      [&] { return remote_desktop_core::test::query_pointer(window_.display()) == target; },
      EVENT_DEADLINE));

  // B ends the session: no frames, no session to send to; A keeps listening.
  EXPECT_EQ(call(*b, "disconnect"), Answer::json("null"));
  EXPECT_EQ(call(*b, "next_frame", R"({"knownSeq":0})"), Answer::bytes({}));
  EXPECT_EQ(call(*b, "send_input", R"({"event":{"MouseWheel":{"delta":1}}})"),
            Answer::reject("Connection error: Нет активной сессии"));
  EXPECT_EQ(call(*a, "is_listening"), Answer::json("true"));

  // A wrong password: the sharing side's refusal reaches the page. (Last: A's set-up then waits
  // for further attempts until its time-out, holding A's manager.)
  EXPECT_EQ(call(*b, "start_viewing", view_a(id_a, "wrong-one")),
            Answer::reject("Ошибка авторизации: Неверный пароль"))
      << a->log() << b->log();
  EXPECT_EQ(a->finish(), 0) << a->errors();
  EXPECT_EQ(b->finish(), 0) << b->errors();
}

// share_screen offers to a viewer that is already waiting; then the sharing side ends it.
TEST_F(AppEndToEndTest, DirectShareAndTheSharerDisconnects) {
  auto a = start(env("RD_TEST_DISPLAY_A"), folder_a_);
  auto b = start(env("RD_TEST_DISPLAY_B"), folder_b_);
  // Registered, so that B's request has somewhere to go, but not listening.
  const std::string id_a = online_with_password(*a);
  ASSERT_EQ(call(*a, "go_offline"), Answer::json("null"));
  const std::string id_b = id_of(*b);

  const int viewing = b->send("start_viewing " + view_a(id_a));
  ASSERT_TRUE(server_.wait_for_registration(2, EVENT_DEADLINE));
  EXPECT_EQ(call(*a, "share_screen", R"({"peerId":)" + id_b + "}"), Answer::json("\"Sharing\""))
      << a->log();
  EXPECT_EQ(
      answer(
          b->wait_reply(viewing, EVENT_DEADLINE).value_or(DriverProcess::Reply{false, "no reply"})),
      Answer::json("\"Viewing\""))
      << b->log();
  ASSERT_TRUE(frame_of_window(*b)) << "no frame showed A's screen";

  EXPECT_EQ(call(*a, "session_status"),
            Answer::json(R"({"id":1,"role":"sharing","peerId":)" + id_b +
                         R"(,"active":true,"end":null,"detail":""})"));

  // A ends it: its session, pipeline and peer connection are gone, and B's session ends by
  // itself, B's page told that the peer closed it.
  EXPECT_EQ(call(*a, "disconnect"), Answer::json("null"));
  EXPECT_EQ(call(*a, "send_input", R"({"event":{"MouseMove":{"x":1,"y":1}}})"),
            Answer::reject("Connection error: Нет активной сессии"));
  EXPECT_NE(a->log().find("Session disconnected"), std::string::npos) << a->log();
  EXPECT_EQ(call(*a, "session_status"),
            Answer::json(R"({"id":1,"role":"sharing","peerId":)" + id_b +
                         R"(,"active":false,"end":"here","detail":""})"));
  const Answer ended =
      Answer::json(R"({"id":1,"role":"viewing","peerId":)" + id_a +
                   R"(,"active":false,"end":"closed","detail":"Data channel closed"})");
  EXPECT_TRUE(eventually([&] { return call(*b, "session_status") == ended; }, EVENT_DEADLINE))
      << call(*b, "session_status") << b->log();
  EXPECT_EQ(call(*b, "send_input", R"({"event":{"MouseMove":{"x":1,"y":1}}})"),
            Answer::reject("Connection error: Нет активной сессии"));
  EXPECT_EQ(call(*b, "disconnect"), Answer::json("null"));
  EXPECT_EQ(call(*b, "send_input", R"({"event":{"MouseMove":{"x":1,"y":1}}})"),
            Answer::reject("Connection error: Нет активной сессии"));
  EXPECT_EQ(a->finish(), 0) << a->errors();
  EXPECT_EQ(b->finish(), 0) << b->errors();
}

// The viewer cannot decode: start_viewing fails and ends the session it had set up, so the
// sharing side does not stream into a session nobody reads.
TEST_F(AppEndToEndTest, FailedDecoderEndsTheNewSession) {
  auto a = start(env("RD_TEST_DISPLAY_A"), folder_a_);
  auto b = start(env("RD_TEST_DISPLAY_B"), folder_b_, {"--decoder-fails"});
  const std::string id_a = online_with_password(*a);
  EXPECT_EQ(call(*b, "start_viewing", view_a(id_a)),
            Answer::reject("Decoding error: Не удалось создать декодер: test"));
  EXPECT_EQ(call(*b, "send_input", R"({"event":{"MouseMove":{"x":1,"y":1}}})"),
            Answer::reject("Connection error: Нет активной сессии"));
  EXPECT_NE(b->log().find("Session disconnected"), std::string::npos) << b->log();
  EXPECT_EQ(a->finish(), 0) << a->errors();
  EXPECT_EQ(b->finish(), 0) << b->errors();
}

}  // namespace
}  // namespace remote_desktop_app::commands::testing
