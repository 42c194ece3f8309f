// Listening as the person at A leaves it (two_people.hpp). B views A several times in a row,
// asking again as soon as it has ended the last view, while A's page comes back to its connection
// screen (and goes online again): every view is served. Then A's person switches listening off
// and views B: A's screen after that session leaves listening off; switched on again, A is
// reachable. One test, so that the programs it starts serve all of it.

#include <chrono>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "tests/app_e2e/two_people.hpp"
#include "tests/e2e/eventually.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_app::testing {
namespace {

using namespace std::chrono_literals;
using remote_desktop_core::e2e::eventually;
using remote_desktop_tests::EVENT_DEADLINE;

constexpr const char* ID_A = "121-232-343";
constexpr const char* ID_B = "454-565-676";
constexpr const char* PASSWORD_A = "listen-A-2026";
constexpr const char* PASSWORD_B = "listen-B-2026";
constexpr const char* LISTENING_ON = "Режим ожидания включён";
constexpr const char* LISTENING_OFF = "Режим ожидания выключен";
constexpr int VIEWS = 3;

class ListeningRunTest : public TwoPeopleTest {
 protected:
  void SetUp() override {
    TwoPeopleTest::SetUp();
    give_identity(a_, ID_A, PASSWORD_A);
    give_identity(b_, ID_B, PASSWORD_B);
  }

  // `viewer` views `sharer`, both windows show it, and `viewer` presses "Отключиться".
  void view_and_end(Person& viewer, Person& sharer, const char* id, const char* password) {
    view(viewer, id, password);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_for(viewer, shows_remote_view, "the remote view", EVENT_DEADLINE)) << failure_;
    ASSERT_TRUE(wait_for(sharer, shows_sharing_panel, "the sharing panel", EVENT_DEADLINE))
        << failure_;
    ASSERT_TRUE(click_accent(viewer, 0, 44));
    ASSERT_TRUE(wait_for(viewer, shows_connection_screen, "the connection screen", EVENT_DEADLINE))
        << failure_;
  }

  // `person` presses the listening switch: from the peer-ID field, the switch comes just before.
  void press_switch(Person& person) {
    click_peer_id(person);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(person.screen->press_keys(person.window, {"shift+Tab", "space"}));
  }

  bool logs(const Person& person, const char* line, std::size_t times) {
    return eventually([&] { return count_lines(person.output(), line) == times; }, EVENT_DEADLINE);
  }
};

TEST_F(ListeningRunTest, EveryRequestIsServedAndListeningSwitchedOffStaysOff) {
  start(a_);
  start(b_);
  ASSERT_FALSE(HasFatalFailure());
  for (Person* person : {&a_, &b_}) {
    ASSERT_TRUE(wait_for(*person, shows_connection_screen, "the connection screen", EVENT_DEADLINE))
        << failure_;
  }
  ASSERT_TRUE(registered(ID_A, EVENT_DEADLINE)) << outputs();
  ASSERT_TRUE(logs(a_, LISTENING_ON, 1)) << outputs();

  // B asks again right after each view, while A's page comes back from its sharing panel.
  for (int i = 1; i <= VIEWS; ++i) {
    SCOPED_TRACE(i);
    view_and_end(b_, a_, ID_A, PASSWORD_A);
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_TRUE(wait_for(a_, shows_connection_screen, "the connection screen", EVENT_DEADLINE))
      << failure_;
  EXPECT_EQ(count_lines(a_.output(), "Экран отдан "), static_cast<std::size_t>(VIEWS)) << outputs();

  // A switches listening off, then views B and ends it: the screen that follows leaves it off.
  press_switch(a_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(logs(a_, LISTENING_OFF, 1)) << outputs();
  const std::size_t on_before = count_lines(a_.output(), LISTENING_ON);
  view_and_end(a_, b_, ID_B, PASSWORD_B);
  ASSERT_FALSE(HasFatalFailure());
  // Switched on by hand: one more go-online, and not a switch-off of one the page had made.
  press_switch(a_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return count_lines(a_.output(), LISTENING_ON) > on_before; },
                         EVENT_DEADLINE))
      << outputs();
  EXPECT_EQ(count_lines(a_.output(), LISTENING_ON), on_before + 1) << outputs();
  EXPECT_EQ(count_lines(a_.output(), LISTENING_OFF), 1u) << outputs();

  // Listening again, A is reachable.
  view_and_end(b_, a_, ID_A, PASSWORD_A);
  ASSERT_FALSE(HasFatalFailure());
  close_both();
}

}  // namespace
}  // namespace remote_desktop_app::testing
