// Two people (two_people.hpp), A on an X server of the test's own, B on display B: A's person sets
// an access password in A's window, which then listens without more ado; B's person, a first start
// as well, types A's ID and password
// into B's window and presses "Смотреть экран"; B's window then shows A's desktop, B's pointer
// over it moves A's pointer, and when A's screen is resized B's window shows it at its new shape.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app_e2e/two_people.hpp"
#include "tests/e2e/eventually.hpp"
#include "tests/e2e/x_painter.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/private_x_server.hpp"
#include "tests/support/x_test_window.hpp"

namespace remote_desktop_app::testing {
namespace {

using namespace std::chrono_literals;
using remote_desktop_core::e2e::eventually;
using remote_desktop_core::e2e::XPainter;
using remote_desktop_core::test::XTestWindow;
using remote_desktop_tests::EVENT_DEADLINE;

constexpr const char* PASSWORD_A = "vantu-A-2026";
const std::string VIEWER_PICTURE = std::string(RD_PERSON_RUN_PICTURES) + "/viewer_window.png";
const std::string RESIZED_PICTURE =
    std::string(RD_PERSON_RUN_PICTURES) + "/viewer_window_resized.png";

// A's desktop: a 3 x 3 grid of colours, no two alike in orientation, none dark.
constexpr std::uint32_t CELLS[3][3] = {
    {0xE02020, 0x20C020, 0x2040E0},
    {0xE0E020, 0xE020E0, 0x20E0E0},
    {0xF0F0F0, 0xF08020, 0x8040F0},
};
constexpr int TOLERANCE = 24;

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
          if (!near_colour(p.at(x, y), CELLS[row][column], TOLERANCE))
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
      desktop.fill(CELLS[row][column], {&cell, 1});
    }
  }
  desktop.sync();
}

// The identity file that A's program keeps in its user's configuration folder.
nlohmann::json stored_identity(const std::filesystem::path& home) {
  std::ifstream in(home / ".config" / "vantu" / "identity.json");
  return nlohmann::json::parse(in, nullptr, false);
}

// The time in seconds from the first log line holding `from` to the first later one holding
// `to`, by the lines' own time stamps ("2026-12-17T12:00:00.123456Z ...").
std::optional<double> seconds_between(const std::string& log, const std::string& from,
                                      const std::string& to) {
  const auto stamp = [&log](std::size_t at) -> std::optional<double> {
    const std::size_t line = log.rfind('\n', at);
    const std::size_t start = line == std::string::npos ? 0 : line + 1;
    // The clock part: HH:MM:SS.ffffff after the 'T'.
    const std::size_t t = log.find('T', start);
    if (t == std::string::npos || t + 16 > log.size())
      return std::nullopt;
    const std::string clock = log.substr(t + 1, 15);
    return std::stoi(clock.substr(0, 2)) * 3600.0 + std::stoi(clock.substr(3, 2)) * 60.0 +
           std::stod(clock.substr(6));
  };
  const std::size_t first = log.find(from);
  if (first == std::string::npos)
    return std::nullopt;
  const std::size_t second = log.find(to, first);
  if (second == std::string::npos)
    return std::nullopt;
  const std::optional<double> begin = stamp(first), end = stamp(second);
  if (!begin || !end)
    return std::nullopt;
  return *end - *begin;
}

// What reached a test window, without the pointer's moves and places: "key press Alt_L",
// "press 1 alt".
std::vector<std::string> without_places(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (e.starts_with("motion"))
      continue;
    const std::size_t at = e.find(" at ");
    if (at == std::string::npos) {
      out.push_back(e);
      continue;
    }
    const std::size_t after = e.find(' ', at + 4);
    out.push_back(e.substr(0, at) + (after == std::string::npos ? "" : e.substr(after)));
  }
  return out;
}

// A's screen is resized during the session: A is on an X server of the test's own.
class PersonRunTest : public TwoPeopleTest {
 protected:
  PersonRunTest() { place_on(a_, server_a_.name()); }
  // A's program and A's connection to the server go before the server does.
  void TearDown() override { leave_display(a_); }

  remote_desktop_core::test::PrivateXServer server_a_{"1920x1080x24"};
};

TEST_F(PersonRunTest, ViewerTypesTheSharersIdAndPasswordAndSeesItsDesktop) {
  start(a_);
  start(b_);
  ASSERT_FALSE(HasFatalFailure());

  // A, a first start: the page asks for an access password. Shift+Tab from nowhere reaches the
  // last enabled field (the peer's password), two more the new-password field.
  ASSERT_TRUE(wait_for(a_, shows_connection_screen, "the connection screen", EVENT_DEADLINE))
      << failure_;
  std::vector<std::pair<int, int>> fields;
  settle_layout(a_, fields);
  ASSERT_FALSE(HasFatalFailure());
  const int with_password_block = card_height(a_.look());
  ASSERT_TRUE(a_.screen->press_keys(a_.window, {"shift+Tab", "shift+Tab", "shift+Tab"}));
  ASSERT_TRUE(a_.screen->type_text(a_.window, PASSWORD_A));
  ASSERT_TRUE(a_.screen->press_keys(a_.window, {"Return"}));
  // The saved password's block gives way to the switch: a shorter card.
  ASSERT_TRUE(wait_for(
      a_,
      [&](const Picture& p) {
        return shows_connection_screen(p) && card_height(p) < with_password_block - 50;
      },
      "the listening switch", EVENT_DEADLINE))
      << failure_;
  const nlohmann::json identity_a = stored_identity(a_.home.path());
  ASSERT_TRUE(identity_a.is_object() && identity_a["session_id"].is_string() &&
              identity_a["password_hash"].is_string())
      << identity_a.dump();
  const std::string id_a = identity_a["session_id"];

  // The first password is enough: A listens without the switch being touched.
  ASSERT_TRUE(registered(id_a, EVENT_DEADLINE)) << "A did not go online" << outputs();
  ASSERT_TRUE(eventually(
      [&] { return a_.output().find("Режим ожидания включён") != std::string::npos; },
      EVENT_DEADLINE))
      << "A does not listen" << outputs();

  // What A's screen shows from now on, over A's own window.
  XPainter desktop_a(a_.display);
  paint_grid(desktop_a, desktop_a.width(), desktop_a.height());

  ASSERT_TRUE(wait_for(b_, shows_connection_screen, "the connection screen", EVENT_DEADLINE))
      << failure_;
  // B: the peer's ID, its password, then the view button right after the password field.
  view(b_, id_a, PASSWORD_A);
  ASSERT_FALSE(HasFatalFailure());

  Picture seen;
  const bool shown = eventually(
      [&] {
        seen = b_.look();
        return shows_desktop_of_a(seen, desktop_a.width(), desktop_a.height());
      },
      EVENT_DEADLINE);
  ASSERT_TRUE(save_png(seen, VIEWER_PICTURE)) << VIEWER_PICTURE;
  ASSERT_TRUE(shown) << "B's window does not show A's desktop; see " << VIEWER_PICTURE << outputs();

  // B's pointer over the picture moves A's pointer to the same spot of A's desktop.
  const std::optional<Box> area = desktop_area(seen);
  ASSERT_TRUE(area);
  const int over_x = area->left + area->width() / 4, over_y = area->top + area->height() * 3 / 4;
  const std::pair<int, int> target{(over_x - area->left) * desktop_a.width() / area->width(),
                                   (over_y - area->top) * desktop_a.height() / area->height()};
  ASSERT_TRUE(b_.screen->move_pointer(b_.window, over_x, over_y));
  const auto near_target = [&](std::pair<int, int> at) {
    return std::abs(at.first - target.first) <= 3 && std::abs(at.second - target.second) <= 3;
  };
  EXPECT_TRUE(eventually([&] { return near_target(a_.screen->pointer()); }, EVENT_DEADLINE))
      << "A's pointer at " << a_.screen->pointer().first << "," << a_.screen->pointer().second
      << ", expected near " << target.first << "," << target.second;

  // B's person holds Alt in B's window, and the focus goes to another window (Alt+Tab), where
  // Alt is let go: A's desktop lets go of it too, and back in B's window a click reaches A as a
  // plain click, not as Alt+click.
  {
    XTestWindow on_a(target.first - 100, target.second - 100, 200, 200, server_a_.name());
    ASSERT_TRUE(b_.screen->key_down(b_.window, "alt"));
    const auto a_holds = [&] {
      return remote_desktop_core::test::held_keys_and_buttons(on_a.display());
    };
    ASSERT_TRUE(
        eventually([&] { return a_holds() == std::vector<std::string>{"Alt_L"}; }, EVENT_DEADLINE))
        << "Alt does not reach A" << outputs();
    {
      XTestWindow elsewhere(0, 0, 100, 100, b_.display);  // takes the keyboard focus
      ASSERT_TRUE(b_.screen->key_up("alt"));
      EXPECT_TRUE(eventually([&] { return a_holds().empty(); }, EVENT_DEADLINE))
          << "A holds Alt after B's window lost the focus";
    }
    ASSERT_TRUE(b_.screen->click(b_.window, over_x, over_y));
    const std::vector<std::string> expected = {"key press Alt_L", "key release Alt_L alt",
                                               "press 1", "release 1"};
    std::vector<std::string> reached;
    eventually(
        [&] {
          reached = without_places(on_a.wait_for_events(0, 0ms));
          return reached.size() >= expected.size();
        },
        EVENT_DEADLINE);
    EXPECT_EQ(reached, expected);
    EXPECT_TRUE(a_holds().empty());
  }

  // A's screen is resized as xrandr does it, B watching: B's window shows A's desktop at its new
  // shape, 4:3 instead of 16:9.
  server_a_.resize(1024, 768);
  paint_grid(desktop_a, 1024, 768);
  const bool resized = eventually(
      [&] {
        seen = b_.look();
        return shows_desktop_of_a(seen, 1024, 768);
      },
      EVENT_DEADLINE);
  ASSERT_TRUE(save_png(seen, RESIZED_PICTURE)) << RESIZED_PICTURE;
  EXPECT_TRUE(resized) << "B's window does not show A's resized desktop; see " << RESIZED_PICTURE
                       << outputs();

  // B had never gone online (no password of its own): its first view, from the offer to the
  // answer, for the record.
  const std::optional<double> answered =
      seconds_between(b_.output(), "Received offer, creating answer", "Answer sent to ");
  ASSERT_TRUE(answered) << outputs();
  std::printf("B's first view: %.3f s from the offer to the answer\n", *answered);

  // Both took their ICE list from the signaling server: no STUN server of the defaults.
  for (const Person* person : {&a_, &b_})
    EXPECT_NE(person->output().find("ICE-конфиг от сигналинга: 1 серверов"), std::string::npos)
        << outputs();

  // Closing the windows ends both programs, the session still running.
  close_both();
}

}  // namespace
}  // namespace remote_desktop_app::testing
