#include "tests/app_e2e/two_people.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "remote_desktop_core/connection/password.hpp"
#include "tests/e2e/eventually.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_app::testing {
namespace {

using namespace std::chrono_literals;
using remote_desktop_core::e2e::eventually;
using remote_desktop_tests::EVENT_DEADLINE;

constexpr int TOLERANCE = 24;

remote_desktop_tests::SignalingServerOptions server_options() {
  remote_desktop_tests::SignalingServerOptions options;
  options.address = PrivateLink::NEAR_ADDRESS;
  return options;
}

bool accent(std::uint32_t colour) {
  return near_colour(colour, ACCENT, TOLERANCE);
}

}  // namespace

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::size_t count_lines(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    if (std::string_view(text).substr(start, end - start).find(what) != std::string_view::npos)
      ++found;
    start = end + 1;
  }
  return found;
}

int card_column(const Picture& p) {
  return p.width / 2 - 190;
}

bool shows_connection_screen(const Picture& p) {
  return p.width > 0 && p.at(card_column(p), p.height / 2) == CARD;
}

int card_height(const Picture& p) {
  if (!shows_connection_screen(p))
    return 0;
  const int x = card_column(p);
  int top = p.height / 2;
  while (top > 0 && p.at(x, top - 1) == CARD)
    --top;
  int bottom = p.height / 2;
  while (bottom < p.height && p.at(x, bottom) == CARD)
    ++bottom;
  return bottom - top;
}

std::optional<std::pair<int, int>> accent_centre(const Picture& p, int top, int bottom) {
  long sum_x = 0, sum_y = 0, count = 0;
  for (int y = std::max(top, 0); y < std::min(bottom, p.height); ++y) {
    for (int x = 0; x < p.width; ++x) {
      if (accent(p.at(x, y))) {
        sum_x += x;
        sum_y += y;
        ++count;
      }
    }
  }
  if (count < 50)
    return std::nullopt;
  return std::pair{static_cast<int>(sum_x / count), static_cast<int>(sum_y / count)};
}

bool shows_remote_view(const Picture& p) {
  if (p.width == 0 || p.at(4, 20) != CARD)
    return false;
  const std::optional<std::pair<int, int>> button = accent_centre(p, 0, 44);
  return button && button->first > p.width * 3 / 4;
}

bool shows_sharing_panel(const Picture& p) {
  if (p.width == 0 || shows_connection_screen(p) || p.at(4, 20) == CARD)
    return false;
  const std::optional<std::pair<int, int>> button =
      accent_centre(p, p.height / 2, p.height * 3 / 4);
  return button && std::abs(button->first - p.width / 2) < 20;
}

TwoPeopleTest::TwoPeopleTest() : server_(server_options()) {
  const std::string display_a = environment("RD_TEST_DISPLAY_C");
  const std::string display_b = environment("RD_TEST_DISPLAY_D");
  // An ICE list of one entry without URLs: no STUN or TURN server at all, host candidates on the
  // veth pair only.
  server_.set_after_register({remote_desktop_tests::SignalingServer::ice_config_message(
      R"({"iceServers":[{"urls":[]}]})")});
  a_.name = "A";
  a_.display = display_a;
  a_.screen = std::make_unique<DesktopScreen>(display_a);
  b_.name = "B";
  b_.display = display_b;
  b_.screen = std::make_unique<DesktopScreen>(display_b);
}

void TwoPeopleTest::SetUp() {
  ASSERT_FALSE(a_.display.empty()) << "RD_TEST_DISPLAY_C is not set";
  ASSERT_FALSE(b_.display.empty()) << "RD_TEST_DISPLAY_D is not set";
}

void TwoPeopleTest::give_identity(Person& person, const std::string& id,
                                  const std::string& password) {
  const std::filesystem::path folder = person.home.path() / ".config" / "vantu";
  std::filesystem::create_directories(folder);
  const std::string hash = remote_desktop_core::connection::hash_password(password).value();
  std::ofstream(folder / "identity.json")
      << "{\n  \"session_id\": \"" << id << "\",\n  \"password_hash\": \"" << hash << "\"\n}";
}

void TwoPeopleTest::place_on(Person& person, const std::string& display) {
  person.display = display;
  person.screen = std::make_unique<DesktopScreen>(display);
}

void TwoPeopleTest::leave_display(Person& person) {
  person.program.reset();
  person.screen.reset();
}

std::vector<std::string> TwoPeopleTest::user_environment(const Person& person) const {
  return {"APPDATA",
          "XDG_CONFIG_HOME",
          "XDG_DATA_HOME",
          "XDG_CACHE_HOME",
          "TURN_URL",
          "TURN_USER",
          "TURN_PASSWORD",
          "HOME=" + person.home.path().string(),
          "DISPLAY=" + person.display,
          "SIGNALING_URL=" + server_.url("/vantu/ws"),
          "NO_COLOR=1"};
}

void TwoPeopleTest::start(Person& person, std::vector<std::string> wrapper) {
  std::vector<std::string> command = std::move(wrapper);
  command.push_back(REMOTE_DESKTOP_APP_PATH);
  if (&person == &b_)
    command = link_.in_far_namespace(std::move(command));
  person.program = std::make_unique<ChildProcess>(std::move(command), user_environment(person));
  const std::optional<DesktopScreen::Window> window =
      person.screen->wait_for_window(TITLE, EVENT_DEADLINE);
  ASSERT_TRUE(window) << person.name << "'s window did not appear" << outputs();
  person.window = *window;
}

bool TwoPeopleTest::wait_for(Person& person, const std::function<bool(const Picture&)>& shows,
                             const std::string& what, std::chrono::milliseconds timeout) {
  if (eventually([&] { return shows(person.look()); }, timeout))
    return true;
  failure_ = person.name + "'s window does not show " + what + "; " +
             kept(person, person.name + "_window.png") + outputs();
  return false;
}

bool TwoPeopleTest::registered(const std::string& id, std::chrono::milliseconds timeout) {
  return server_.wait_until(
      [&](const std::vector<remote_desktop_tests::ServerConnection>& connections) {
        for (const auto& c : connections) {
          if (c.open && c.registered_id == id)
            return true;
        }
        return false;
      },
      timeout);
}

namespace {

// The fields' background, down a column inside their left padding: the own ID, maybe the new
// password, then the peer's ID and the peer's password. Rows from top to one past the bottom.
std::vector<std::pair<int, int>> fields_of(const Picture& p) {
  std::vector<std::pair<int, int>> fields;
  if (p.width == 0)
    return fields;
  const int x = p.width / 2 - 172;
  for (int y = 0; y < p.height; ++y) {
    if (p.at(x, y) != INPUT_COLOUR)
      continue;
    if (!fields.empty() && fields.back().second == y)
      fields.back().second = y + 1;
    else
      fields.emplace_back(y, y + 1);
  }
  return fields;
}

// Whether `person` has set an access password: its identity file holds the password's hash (a
// text, not null).
bool has_password(const Person& person) {
  std::ifstream in(person.home.path() / ".config" / "vantu" / "identity.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find("\"password_hash\": \"") != std::string::npos;
}

}  // namespace

void TwoPeopleTest::settle_layout(Person& person, std::vector<std::pair<int, int>>& fields) {
  // Until the page has learned whether a password is stored, the fields stand as if one were,
  // and the set-password block, with its field, may still come and push them down: the layout
  // counts once it has the fields it must have, and two looks agree.
  const std::size_t expected = has_password(person) ? 3 : 4;
  fields = fields_of(person.look());
  ASSERT_TRUE(eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        std::vector<std::pair<int, int>> now = fields_of(person.look());
        return std::exchange(fields, std::move(now)) == fields && fields.size() == expected;
      },
      EVENT_DEADLINE))
      << kept(person, person.name + "_window.png") << " (" << expected << " fields expected)";
}

void TwoPeopleTest::click_peer_id(Person& person) {
  std::vector<std::pair<int, int>> fields;
  settle_layout(person, fields);
  ASSERT_FALSE(HasFatalFailure());
  const int top = fields[fields.size() - 2].first, bottom = fields[fields.size() - 2].second;
  ASSERT_TRUE(person.screen->click(person.window, person.look().width / 2, (top + bottom) / 2));
  // Keys typed before the page has moved the focus go elsewhere: the field's border takes the
  // accent colour once it has the focus.
  ASSERT_TRUE(eventually(
      [&] {
        const Picture p = person.look();
        // The border runs just above the background's first row in the middle (the rounded
        // corners make that row lower where fields_of looks).
        for (int y = std::max(top - 6, 0); y < top && p.width > 0; ++y) {
          if (near_colour(p.at(p.width / 2, y), ACCENT, 48))
            return true;
        }
        return false;
      },
      EVENT_DEADLINE))
      << "the peer-ID field did not take the focus; " << kept(person, person.name + "_window.png");
}

void TwoPeopleTest::view(Person& viewer, const std::string& id, const std::string& password) {
  // The view button comes right after the password field.
  click_peer_id(viewer);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(viewer.screen->type_text(viewer.window, id));
  ASSERT_TRUE(viewer.screen->press_keys(viewer.window, {"Tab"}));
  ASSERT_TRUE(viewer.screen->type_text(viewer.window, password));
  ASSERT_TRUE(viewer.screen->press_keys(viewer.window, {"Tab", "Return"}));
}

bool TwoPeopleTest::click_accent(Person& person, int top, int bottom) {
  const std::optional<std::pair<int, int>> at = accent_centre(person.look(), top, bottom);
  return at && person.screen->click(person.window, at->first, at->second);
}

void TwoPeopleTest::close_both() {
  b_.screen->close(b_.window);
  a_.screen->close(a_.window);
  EXPECT_EQ(b_.program->wait_exit(EVENT_DEADLINE), std::optional(0)) << outputs();
  EXPECT_EQ(a_.program->wait_exit(EVENT_DEADLINE), std::optional(0)) << outputs();
}

int TwoPeopleTest::shm_segments_of(pid_t pid) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // header
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, perms = 0, size = 0, creator = 0;
    if (fields >> key >> id >> perms >> size >> creator && creator == pid)
      ++count;
  }
  return count;
}

std::string TwoPeopleTest::outputs() const {
  return "\n--- A:\n" + a_.output() + "\n--- B:\n" + b_.output();
}

std::string TwoPeopleTest::kept(const Person& person, const std::string& name) const {
  const std::string path = std::string(RD_PERSON_RUN_PICTURES) + "/" + name;
  return save_png(person.look(), path) ? "window kept as " + path : "";
}

}  // namespace remote_desktop_app::testing
