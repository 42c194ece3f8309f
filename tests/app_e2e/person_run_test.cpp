// Two copies of the program as two people use them: A on an X server of the test's own, B on
// display B, each in a network namespace of its own, the two joined by a veth pair, the test
// signaling server on A's side. A's person sets an access password in A's window and turns
// listening on; B's person types A's ID and password into B's window and presses "Смотреть
// экран"; B's window then shows A's desktop, B's pointer over it moves A's pointer, and when A's
// screen is resized B's window shows it at its new shape. Everything reaches the programs as it
// would on a user's machine: keystrokes on their X displays, a home folder, DISPLAY and
// SIGNALING_URL.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app_e2e/app_process.hpp"
#include "tests/app_e2e/desktop_screen.hpp"
#include "tests/app_e2e/private_link.hpp"
#include "tests/e2e/eventually.hpp"
#include "tests/e2e/x_painter.hpp"
#include "tests/shell/temp_folder.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/private_x_server.hpp"
#include "tests/support/signaling_server.hpp"

namespace remote_desktop_app::testing {
namespace {

using namespace std::chrono_literals;
using remote_desktop_core::e2e::eventually;
using remote_desktop_core::e2e::XPainter;
using remote_desktop_tests::kEventDeadline;
using remote_desktop_tests::SignalingServer;
using remote_desktop_tests::SignalingServerOptions;
using shell::testing::TempFolder;

constexpr const char* kTitle = "dalvenick-desktop";
constexpr const char* kPasswordA = "vantu-A-2026";
const std::string kViewerPicture = std::string(RD_PERSON_RUN_PICTURES) + "/viewer_window.png";
const std::string kResizedPicture =
    std::string(RD_PERSON_RUN_PICTURES) + "/viewer_window_resized.png";

// The card's colour on the page.
constexpr std::uint32_t kCard = 0x16213E;

// A's desktop: a 3 x 3 grid of colours, no two alike in orientation, none dark.
constexpr std::uint32_t kCells[3][3] = {
    {0xE02020, 0x20C020, 0x2040E0},
    {0xE0E020, 0xE020E0, 0x20E0E0},
    {0xF0F0F0, 0xF08020, 0x8040F0},
};
constexpr int kTolerance = 24;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The card is 420 wide in the middle of the window: this column is inside its left padding and
// clear of its rounded corners.
int card_column(const Picture& p) {
  return p.width / 2 - 190;
}

bool shows_connection_screen(const Picture& p) {
  return p.width > 0 && p.at(card_column(p), p.height / 2) == kCard;
}

// With the set-password block the card is taller than the window and starts at its top edge;
// with the listening switch instead it fits, with the page's background (and the card's shadow)
// above it.
bool card_at_top(const Picture& p) {
  return p.at(card_column(p), 0) == kCard;
}

bool shows_set_password_block(const Picture& p) {
  return shows_connection_screen(p) && card_at_top(p);
}

bool shows_listening_switch(const Picture& p) {
  return shows_connection_screen(p) && !card_at_top(p);
}

bool bright(std::uint32_t colour) {
  return ((colour >> 16) & 0xFF) >= 120 || ((colour >> 8) & 0xFF) >= 120 || (colour & 0xFF) >= 120;
}

struct Box {
  int left = 0;
  int top = 0;
  int right = 0;  // one past
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// Where the window shows the peer's desktop: the bright area up from the bottom of the middle
// column (the remote view's letterbox is black, its toolbar dark), then across its middle row.
std::optional<Box> desktop_area(const Picture& p) {
  if (p.width == 0)
    return std::nullopt;
  const int x = p.width / 2;
  int y = p.height - 1;
  while (y >= 0 && !bright(p.at(x, y)))
    --y;
  Box box;
  box.bottom = y + 1;
  while (y >= 0 && bright(p.at(x, y)))
    --y;
  box.top = y + 1;
  if (box.height() < 50)
    return std::nullopt;
  const int middle = (box.top + box.bottom) / 2;
  int left = 0;
  while (left < p.width && !bright(p.at(left, middle)))
    ++left;
  int right = p.width - 1;
  while (right > left && !bright(p.at(right, middle)))
    --right;
  box.left = left;
  box.right = right + 1;
  return box;
}

// The area shows A's grid at A's aspect ratio, each cell where it belongs.
bool shows_desktop_of_a(const Picture& p, int desktop_width, int desktop_height) {
  const std::optional<Box> box = desktop_area(p);
  if (!box)
    return false;
  const double aspect = static_cast<double>(box->width()) / box->height();
  const double expected = static_cast<double>(desktop_width) / desktop_height;
  if (std::abs(aspect - expected) > 0.02 * expected)
    return false;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      for (double fy : {0.3, 0.5, 0.7}) {
        for (double fx : {0.3, 0.5, 0.7}) {
          const int x = box->left + static_cast<int>((column + fx) / 3 * box->width());
          const int y = box->top + static_cast<int>((row + fy) / 3 * box->height());
          if (!near_colour(p.at(x, y), kCells[row][column], kTolerance))
            return false;
        }
      }
    }
  }
  return true;
}

// A's grid over a screen of this size.
void paint_grid(XPainter& desktop, int width, int height) {
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      const int x0 = width * column / 3, x1 = width * (column + 1) / 3;
      const int y0 = height * row / 3, y1 = height * (row + 1) / 3;
      const XPainter::Rect cell{x0, y0, x1 - x0, y1 - y0};
      desktop.fill(kCells[row][column], {&cell, 1});
    }
  }
  desktop.sync();
}

// The identity file that A's program keeps in its user's configuration folder.
nlohmann::json stored_identity(const std::filesystem::path& home) {
  std::ifstream in(home / ".config" / "vantu" / "identity.json");
  return nlohmann::json::parse(in, nullptr, false);
}

class PersonRunTest : public ::testing::Test {
 protected:
  static SignalingServerOptions server_options() {
    SignalingServerOptions options;
    options.address = PrivateLink::kNearAddress;
    return options;
  }

  void SetUp() override {
    ASSERT_FALSE(env("RD_TEST_DISPLAY_A").empty()) << "RD_TEST_DISPLAY_A is not set";
    ASSERT_FALSE(env("RD_TEST_DISPLAY_B").empty()) << "RD_TEST_DISPLAY_B is not set";
    // An ICE list of one entry without URLs: no STUN or TURN server at all, host candidates
    // on the veth pair only.
    server_.set_after_register(
        {SignalingServer::ice_config_message(R"({"iceServers":[{"urls":[]}]})")});
  }

  // One user's environment: a home folder of its own and nothing else of ours.
  std::vector<std::string> user_environment(const TempFolder& home, const std::string& display) {
    return {"APPDATA",
            "XDG_CONFIG_HOME",
            "XDG_DATA_HOME",
            "XDG_CACHE_HOME",
            "TURN_URL",
            "TURN_USER",
            "TURN_PASSWORD",
            "HOME=" + home.path().string(),
            "DISPLAY=" + display,
            "SIGNALING_URL=" + server_.url("/vantu/ws"),
            "NO_COLOR=1"};
  }

  // Saves what `window` shows now beside the test's other pictures, for a failure's message.
  static std::string kept(DesktopScreen& screen, DesktopScreen::Window window,
                          const std::string& name) {
    const std::string path = std::string(RD_PERSON_RUN_PICTURES) + "/" + name;
    return save_png(screen.capture(window), path) ? "window kept as " + path : "";
  }

  static std::string outputs(const ChildProcess& a, const ChildProcess& b) {
    return "\n--- A:\n" + a.output() + a.errors() + "\n--- B:\n" + b.output() + b.errors();
  }

  PrivateLink link_;
  SignalingServer server_{server_options()};
  TempFolder home_a_, home_b_;
};

TEST_F(PersonRunTest, ViewerTypesTheSharersIdAndPasswordAndSeesItsDesktop) {
  // A's screen is resized during the session, on an X server of the test's own.
  remote_desktop_core::test::PrivateXServer server_a("1920x1080x24");
  DesktopScreen screen_a(server_a.name());
  DesktopScreen screen_b(env("RD_TEST_DISPLAY_B"));
  ChildProcess a({REMOTE_DESKTOP_APP_PATH}, user_environment(home_a_, screen_a.name()));
  ChildProcess b(link_.in_far_namespace({REMOTE_DESKTOP_APP_PATH}),
                 user_environment(home_b_, screen_b.name()));
  const auto window_a = screen_a.wait_for_window(kTitle, kEventDeadline);
  const auto window_b = screen_b.wait_for_window(kTitle, kEventDeadline);
  ASSERT_TRUE(window_a && window_b) << outputs(a, b);

  // A, a first start: the page asks for an access password. Shift+Tab from nowhere reaches the
  // last enabled field (the peer's password), two more the new-password field.
  ASSERT_TRUE(eventually([&] { return shows_set_password_block(screen_a.capture(*window_a)); },
                         kEventDeadline))
      << kept(screen_a, *window_a, "sharer_window.png") << outputs(a, b);
  ASSERT_TRUE(screen_a.press_keys(*window_a, {"shift+Tab", "shift+Tab", "shift+Tab"}));
  ASSERT_TRUE(screen_a.type_text(*window_a, kPasswordA));
  ASSERT_TRUE(screen_a.press_keys(*window_a, {"Return"}));
  ASSERT_TRUE(eventually([&] { return shows_listening_switch(screen_a.capture(*window_a)); },
                         kEventDeadline))
      << kept(screen_a, *window_a, "sharer_window.png") << outputs(a, b);
  const nlohmann::json identity_a = stored_identity(home_a_.path());
  ASSERT_TRUE(identity_a.is_object() && identity_a["session_id"].is_string() &&
              identity_a["password_hash"].is_string())
      << identity_a.dump();
  const std::string id_a = identity_a["session_id"];

  // The saved password's block gave way to the switch, off; focus starts again from the top:
  // the copy button, then the switch.
  ASSERT_TRUE(screen_a.press_keys(*window_a, {"Tab", "Tab", "space"}));
  ASSERT_TRUE(server_.wait_until(
      [&](const std::vector<remote_desktop_tests::ServerConnection>& connections) {
        for (const auto& c : connections) {
          if (c.open && c.registered_id == id_a)
            return true;
        }
        return false;
      },
      kEventDeadline))
      << "A did not go online" << outputs(a, b);

  // What A's screen shows from now on, over A's own window.
  XPainter desktop_a(screen_a.name());
  paint_grid(desktop_a, desktop_a.width(), desktop_a.height());

  // B: the peer's ID, its password, then the view button right after the password field.
  ASSERT_TRUE(eventually([&] { return shows_connection_screen(screen_b.capture(*window_b)); },
                         kEventDeadline))
      << kept(screen_b, *window_b, "viewer_window.png") << outputs(a, b);
  ASSERT_TRUE(screen_b.press_keys(*window_b, {"shift+Tab", "shift+Tab"}));
  ASSERT_TRUE(screen_b.type_text(*window_b, id_a));
  ASSERT_TRUE(screen_b.press_keys(*window_b, {"Tab"}));
  ASSERT_TRUE(screen_b.type_text(*window_b, kPasswordA));
  ASSERT_TRUE(screen_b.press_keys(*window_b, {"Tab", "Return"}));

  Picture seen;
  const bool shown = eventually(
      [&] {
        seen = screen_b.capture(*window_b);
        return shows_desktop_of_a(seen, desktop_a.width(), desktop_a.height());
      },
      kEventDeadline);
  ASSERT_TRUE(save_png(seen, kViewerPicture)) << kViewerPicture;
  ASSERT_TRUE(shown) << "B's window does not show A's desktop; see " << kViewerPicture
                     << outputs(a, b);

  // B's pointer over the picture moves A's pointer to the same spot of A's desktop.
  const std::optional<Box> area = desktop_area(seen);
  ASSERT_TRUE(area);
  const int over_x = area->left + area->width() / 4, over_y = area->top + area->height() * 3 / 4;
  const std::pair<int, int> target{(over_x - area->left) * desktop_a.width() / area->width(),
                                   (over_y - area->top) * desktop_a.height() / area->height()};
  ASSERT_TRUE(screen_b.move_pointer(*window_b, over_x, over_y));
  const auto near_target = [&](std::pair<int, int> at) {
    return std::abs(at.first - target.first) <= 3 && std::abs(at.second - target.second) <= 3;
  };
  EXPECT_TRUE(eventually([&] { return near_target(screen_a.pointer()); }, kEventDeadline))
      << "A's pointer at " << screen_a.pointer().first << "," << screen_a.pointer().second
      << ", expected near " << target.first << "," << target.second;

  // A's screen is resized as xrandr does it, B watching: B's window shows A's desktop at its new
  // shape, 4:3 instead of 16:9.
  server_a.resize(1024, 768);
  paint_grid(desktop_a, 1024, 768);
  const bool resized = eventually(
      [&] {
        seen = screen_b.capture(*window_b);
        return shows_desktop_of_a(seen, 1024, 768);
      },
      kEventDeadline);
  ASSERT_TRUE(save_png(seen, kResizedPicture)) << kResizedPicture;
  EXPECT_TRUE(resized) << "B's window does not show A's resized desktop; see " << kResizedPicture
                       << outputs(a, b);

  // Both took their ICE list from the signaling server: no STUN server of the defaults.
  for (const ChildProcess* program : {&a, &b})
    EXPECT_NE(program->output().find("ICE-конфиг от сигналинга: 1 серверов"), std::string::npos)
        << outputs(a, b);

  // Closing the windows ends both programs, the session still running.
  screen_b.close(*window_b);
  screen_a.close(*window_a);
  EXPECT_EQ(b.wait_exit(kEventDeadline), std::optional(0)) << outputs(a, b);
  EXPECT_EQ(a.wait_exit(kEventDeadline), std::optional(0)) << outputs(a, b);
}

}  // namespace
}  // namespace remote_desktop_app::testing
