// Every way a session between two people ends, and what each of them sees (two_people.hpp): B
// views A's screen; then one of them ends it (a button, closing the window, the program killed)
// or the network between them goes. The other side's window is back on its connection screen,
// with a word on why, within 10 s, and A's capture has stopped. Before that, a start that waits
// for a peer is cancelled from the page, after which the listening side can be viewed. One test,
// so that the programs it starts serve all of it.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app_e2e/two_people.hpp"
#include "tests/e2e/eventually.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_app::testing {
namespace {

using namespace std::chrono_literals;
using remote_desktop_core::e2e::eventually;
using remote_desktop_tests::EVENT_DEADLINE;

constexpr const char* ID_A = "101-202-303";
constexpr const char* ID_B = "404-505-606";
constexpr const char* PASSWORD_A = "vantu-A-2026";
constexpr const char* PASSWORD_B = "vantu-B-2026";
// How long the other side may take to show the end, from the moment it came: what users are
// promised.
constexpr auto NOTICED = 10s;
// The viewer's line for its session's first decoded picture.
constexpr const char* FIRST_PICTURE = "Первый кадр декодирован";

class SessionEndRunTest : public TwoPeopleTest {
 protected:
  void SetUp() override {
    TwoPeopleTest::SetUp();
    // Both have set their passwords before: each page goes online and listens as it opens.
    give_identity(a_, ID_A, PASSWORD_A);
    give_identity(b_, ID_B, PASSWORD_B);
  }

  int& reference(const Person& person) { return &person == &a_ ? reference_a_ : reference_b_; }

  // `person`'s program runs, started anew if it has ended, and its page is on the connection
  // screen, online.
  void ready(Person& person) {
    if (!person.program || person.program->wait_exit(0ms)) {
      start(person);
      ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_TRUE(wait_for(person, shows_connection_screen, "the connection screen", EVENT_DEADLINE))
        << failure_;
    ASSERT_TRUE(registered(&person == &a_ ? ID_A : ID_B, EVENT_DEADLINE))
        << person.name << " did not go online" << outputs();
    if (reference(person) == 0)
      reference(person) = card_height(person.look());
  }

  // The connection screen with its error paragraph: a card taller than the one without.
  bool shows_notice(const Person& person, const Picture& p) {
    return shows_connection_screen(p) && card_height(p) > reference(person) + 10;
  }

  // B views A; both windows show the session.
  void connect() {
    ready(a_);
    ready(b_);
    ASSERT_FALSE(HasFatalFailure());
    idle_segments_ = shm_segments_of(a_.program->pid());
    const std::size_t first_pictures = count_lines(b_.output(), FIRST_PICTURE);
    view(b_, ID_A, PASSWORD_A);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_for(b_, shows_remote_view, "the remote view", EVENT_DEADLINE)) << failure_;
    ASSERT_TRUE(wait_for(a_, shows_sharing_panel, "the sharing panel", EVENT_DEADLINE)) << failure_;
    EXPECT_GT(shm_segments_of(a_.program->pid()), idle_segments_) << "A does not capture";
    // The stream flows before a case ends the session: until its first picture the viewer
    // judges by the first picture's longer limit, and the remote view shows before it.
    EXPECT_TRUE(eventually([&] { return count_lines(b_.output(), FIRST_PICTURE) > first_pictures; },
                           EVENT_DEADLINE))
        << outputs();
  }

  // `person` is back on its connection screen, saying why, within NOTICED of `ended`; prints
  // how long it took.
  void expect_noticed(Person& person, const char* case_name,
                      std::chrono::steady_clock::time_point ended) {
    const auto left = std::max<std::chrono::steady_clock::duration>(
        NOTICED - (std::chrono::steady_clock::now() - ended), 0ms);
    EXPECT_TRUE(wait_for(
        person, [&](const Picture& p) { return shows_notice(person, p); },
        std::string("the connection screen with why the session ended (") + case_name + ")",
        std::chrono::duration_cast<std::chrono::milliseconds>(left)))
        << failure_;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - ended);
    std::printf("%s: %s's window showed the end after %lld ms\n", case_name, person.name.c_str(),
                static_cast<long long>(took.count()));
  }

  // "Отдать свой экран" to a peer that is not viewing waits for its answer: "Отменить" ends the
  // wait, the page is back as before the start, without an error, and a viewer can then reach
  // the listening sharer: B views A.
  void cancel_a_direct_share_then_connect() {
    ready(a_);
    ready(b_);
    ASSERT_FALSE(HasFatalFailure());
    idle_segments_ = shm_segments_of(a_.program->pid());
    // A: B's ID, then past the password field and the disabled view button to the share button.
    click_peer_id(a_);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(a_.screen->type_text(a_.window, ID_B));
    ASSERT_TRUE(a_.screen->press_keys(a_.window, {"Tab", "Tab", "Return"}));
    int waiting = 0;
    ASSERT_TRUE(wait_for(
        a_,
        [&](const Picture& p) {
          waiting = card_height(p);
          return shows_connection_screen(p) && waiting > reference_a_ + 30;
        },
        "the start waiting, with its cancel button", EVENT_DEADLINE))
        << failure_;
    // The wait for B's answer: what "Ждём пароль…" stands for.
    ASSERT_TRUE(eventually(
        [&] {
          return a_.output().find(std::string("Waiting for answer from ") + ID_B) !=
                 std::string::npos;
        },
        EVENT_DEADLINE))
        << outputs();
    // The cancel button comes right after the share button.
    ASSERT_TRUE(a_.screen->press_keys(a_.window, {"Tab", "Return"}));
    ASSERT_TRUE(wait_for(
        a_, [&](const Picture& p) { return shows_connection_screen(p) && !shows_notice(a_, p); },
        "the screen of before the cancelled start", EVENT_DEADLINE))
        << failure_;

    view(b_, ID_A, PASSWORD_A);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_for(b_, shows_remote_view, "the remote view", EVENT_DEADLINE)) << failure_;
    ASSERT_TRUE(wait_for(a_, shows_sharing_panel, "the sharing panel", EVENT_DEADLINE)) << failure_;
  }

  int reference_a_ = 0;
  int reference_b_ = 0;
  int idle_segments_ = 0;
};

// The first session comes after a cancelled direct share; each case then ends its session its
// way, and the next case connects anew, starting a program again where it has ended.
TEST_F(SessionEndRunTest, StartIsCancelledAndEachWayASessionEndsReachesTheOtherSide) {
  enum class End { button, window, kill, network };
  struct Case {
    const char* name;
    End end;
    // Which side acts; for the network, both are told.
    bool viewer_acts;
    // The line that the other side logs as it ends its session.
    const char* logged;
  };
  constexpr const char* CLOSED = "Data channel closed, ending the session";
  constexpr const char* LOST = "Nothing received from the peer for";
  const Case cases[] = {
      {"the viewer presses Отключиться", End::button, true, CLOSED},
      {"the sharer presses Прекратить", End::button, false, CLOSED},
      {"the network goes", End::network, true, LOST},
      {"the viewer's window is closed", End::window, true, CLOSED},
      {"the viewer is killed", End::kill, true, LOST},
      {"the sharer's window is closed", End::window, false, CLOSED},
      {"the sharer is killed", End::kill, false, LOST},
  };
  cancel_a_direct_share_then_connect();
  ASSERT_FALSE(HasFatalFailure());
  bool connected = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::exchange(connected, false))
      connect();
    ASSERT_FALSE(HasFatalFailure());
    Person& acting = c.viewer_acts ? b_ : a_;
    Person& other = c.viewer_acts ? a_ : b_;
    const std::size_t logged_before = count_lines(other.output(), c.logged);
    const std::size_t acting_logged_before = count_lines(acting.output(), c.logged);
    const std::size_t decode_ends = count_lines(b_.output(), "Приём видео завершён");
    const std::size_t failed_sends = count_lines(a_.output(), "Failed to send frame");
    const auto ended = std::chrono::steady_clock::now();

    switch (c.end) {
      case End::button:
        // The toolbar's "Отключиться", the panel's "Прекратить".
        ASSERT_TRUE(c.viewer_acts ? click_accent(b_, 0, 44)
                                  : click_accent(a_, a_.look().height / 2, a_.look().height));
        ASSERT_TRUE(
            wait_for(acting, shows_connection_screen, "the connection screen", EVENT_DEADLINE))
            << failure_;
        break;
      case End::window:
        acting.screen->close(acting.window);
        EXPECT_EQ(acting.program->wait_exit(EVENT_DEADLINE), std::optional(0)) << outputs();
        break;
      case End::kill:
        acting.program->kill_now();
        break;
      case End::network:
        link_.set_up(false);
        break;
    }

    expect_noticed(other, c.name, ended);
    EXPECT_EQ(count_lines(other.output(), c.logged), logged_before + 1) << outputs();
    if (c.end == End::network) {
      expect_noticed(acting, c.name, ended);
      EXPECT_EQ(count_lines(acting.output(), c.logged), acting_logged_before + 1) << outputs();
    }
    if (a_.program->wait_exit(0ms) == std::nullopt) {
      EXPECT_TRUE(eventually([&] { return shm_segments_of(a_.program->pid()) == idle_segments_; },
                             EVENT_DEADLINE))
          << "A's capture runs on";
      // A frame that met the closing channel, at most: nothing is sent into a session that ended.
      EXPECT_LE(count_lines(a_.output(), "Failed to send frame"), failed_sends + 1) << outputs();
    }
    if (&other == &b_ && c.end != End::network) {
      EXPECT_TRUE(eventually(
          [&] { return count_lines(b_.output(), "Приём видео завершён") == decode_ends + 1; },
          EVENT_DEADLINE))
          << "B's decoding runs on" << outputs();
    }
    if (c.end == End::network)
      link_.set_up(true);
  }
}

// The network between the two goes for a while, at one end or the other (B is the viewer, A the
// sharer): a short interruption is ridden out, both windows go on with the session and nothing
// is logged as its end; a long one ends it on both sides within NOTICED, each saying that the
// connection was lost.
TEST_F(SessionEndRunTest, ShortInterruptionsAreRiddenOutAndALongOneIsNoticedOnBothSides) {
  struct Case {
    const char* name;
    bool viewers_link;
    std::chrono::milliseconds cut;
    bool survives;
  };
  std::vector<Case> cases = {
      {"the viewer's link, 2 s", true, 2000ms, true},
      {"the sharer's link, 2 s", false, 2000ms, true},
      {"the viewer's link, 5 s", true, 5000ms, true},
      {"the sharer's link, 5 s", false, 5000ms, true},
      {"the viewer's link, 15 s", true, 15000ms, false},
  };
  // bench/link_cuts names its own cuts, all to be ridden out: "viewer:3000 sharer:4000 ...".
  std::vector<std::string> names;
  if (const char* listed = std::getenv("RD_CUTS")) {
    cases.clear();
    std::istringstream words(listed);
    for (std::string word; words >> word;) {
      const std::size_t colon = word.find(':');
      names.push_back(word);
      cases.push_back({nullptr, word.substr(0, colon) == "viewer",
                       std::chrono::milliseconds(std::stoi(word.substr(colon + 1))), true});
    }
    for (std::size_t i = 0; i < cases.size(); ++i)
      cases[i].name = names[i].c_str();
  }
  constexpr const char* ENDING = "ending the session";
  constexpr const char* LOST = "Nothing received from the peer for";
  // Past the silence limit after the cut's start, and the time to show an end.
  constexpr auto RIDDEN_OUT = 10s;
  connect();
  ASSERT_FALSE(HasFatalFailure());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t ends_a = count_lines(a_.output(), ENDING);
    const std::size_t ends_b = count_lines(b_.output(), ENDING);
    const std::size_t lost_a = count_lines(a_.output(), LOST);
    const std::size_t lost_b = count_lines(b_.output(), LOST);
    const auto started = std::chrono::steady_clock::now();
    const auto set = [&](bool up) {
      if (c.viewers_link)
        link_.set_up(up);
      else
        link_.set_near_up(up);
    };
    set(false);
    if (c.survives) {
      std::this_thread::sleep_for(c.cut);
      set(true);
      std::this_thread::sleep_for(RIDDEN_OUT - c.cut);
      const bool kept = wait_for(b_, shows_remote_view, "the remote view", 1000ms) &&
                        wait_for(a_, shows_sharing_panel, "the sharing panel", 1000ms);
      EXPECT_TRUE(kept) << failure_;
      EXPECT_EQ(count_lines(a_.output(), ENDING), ends_a) << outputs();
      EXPECT_EQ(count_lines(b_.output(), ENDING), ends_b) << outputs();
      std::printf("%s: %s\n", c.name, kept ? "ridden out" : "ended");
      std::fflush(stdout);
      if (!kept) {
        // The next cut needs a session of its own.
        connect();
        ASSERT_FALSE(HasFatalFailure());
      }
    } else {
      expect_noticed(a_, c.name, started);
      expect_noticed(b_, c.name, started);
      EXPECT_EQ(count_lines(a_.output(), LOST), lost_a + 1) << outputs();
      EXPECT_EQ(count_lines(b_.output(), LOST), lost_b + 1) << outputs();
      std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
          c.cut - (std::chrono::steady_clock::now() - started), 0ms));
      set(true);
    }
  }
}

}  // namespace
}  // namespace remote_desktop_app::testing
