#pragma once

// Two copies of the program as two people use them: A on one X display, B on another, each in a
// network namespace of its own, the two joined by a veth pair, the test signaling server on A's
// side. Everything reaches the programs as it would on a user's machine: keystrokes and clicks on
// their X displays, a home folder, DISPLAY and SIGNALING_URL. What a person sees is read back
// from the windows' pixels.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app_e2e/app_process.hpp"
#include "tests/app_e2e/desktop_screen.hpp"
#include "tests/app_e2e/private_link.hpp"
#include "tests/shell/temp_folder.hpp"
#include "tests/support/signaling_server.hpp"

namespace remote_desktop_app::testing {

using shell::testing::TempFolder;

inline constexpr const char* TITLE = "dalvenick-desktop";

// An environment variable's value, empty when it is not set.
std::string environment(const char* name);

// Lines of a program's output that contain `what`: a log line may name its phrase twice ("Failed
// to send frame: ...: Failed to send frame: ..."), and it is still one event.
std::size_t count_lines(const std::string& text, const std::string& what);

// Colours of the page (its style sheet).
inline constexpr std::uint32_t CARD = 0x16213E;
inline constexpr std::uint32_t ACCENT = 0xE94560;
inline constexpr std::uint32_t INPUT_COLOUR = 0x0F3460;

// A picture's column inside the card's left padding: the card is 420 wide in the middle of the
// window, and this column is clear of its rounded corners.
int card_column(const Picture& p);

// The connection screen: the card in the middle of the window.
bool shows_connection_screen(const Picture& p);
// The card's height in pixels at card_column, 0 when there is no card.
int card_height(const Picture& p);
// The remote view: the toolbar along the top with its accent button at the right.
bool shows_remote_view(const Picture& p);
// The sharing panel: no card, the accent button below the middle.
bool shows_sharing_panel(const Picture& p);

// Where an accent-coloured button lies within the rows [top, bottom) of the picture: the centre
// of the accent pixels found there, or nothing.
std::optional<std::pair<int, int>> accent_centre(const Picture& p, int top, int bottom);

// One person's installation: the program in a child process, its home folder and its window.
struct Person {
  std::string name;
  std::string display;
  std::unique_ptr<DesktopScreen> screen;
  TempFolder home;
  std::unique_ptr<ChildProcess> program;
  DesktopScreen::Window window = 0;

  Picture look() const { return screen->capture(window); }
  std::string output() const { return program ? program->output() + program->errors() : ""; }
};

// On the displays that RD_TEST_DISPLAY_C and RD_TEST_DISPLAY_D name: a pair of their own, so
// that these long runs go on beside the other display tests instead of after them.
class TwoPeopleTest : public ::testing::Test {
 protected:
  TwoPeopleTest();
  void SetUp() override;

  // The home folder of `person` gets an identity file with `id` and the hash of `password`, as
  // a person who set that password before would have it.
  static void give_identity(Person& person, const std::string& id, const std::string& password);

  // `person` uses the X display `display` instead of the one the environment names.
  static void place_on(Person& person, const std::string& display);
  // Ends `person`'s program and drops its connection to its display, for a display that ends
  // before the fixture does.
  static void leave_display(Person& person);

  // Starts `person`'s program (B's in the far namespace) and waits for its window. `wrapper`, when
  // given, is the command that runs the program (a profiler and its arguments).
  void start(Person& person, std::vector<std::string> wrapper = {});
  // Waits for `person`'s window to satisfy `shows`. False on time-out, with the window saved
  // beside the test's pictures (failure_ tells where, and the programs' output).
  bool wait_for(Person& person, const std::function<bool(const Picture&)>& shows,
                const std::string& what, std::chrono::milliseconds timeout);
  // Waits until the server has an open connection registered as `id`.
  bool registered(const std::string& id, std::chrono::milliseconds timeout);

  // Waits until `person`'s connection screen shows the fields that its stored password (or its
  // lack) calls for, and gives their rows from top to one past the bottom: the own ID, the new
  // password's when none is stored, the peer's ID and the peer's password.
  void settle_layout(Person& person, std::vector<std::pair<int, int>>& fields);
  // Clicks into the peer-ID field of `person`'s connection screen, as a person does before
  // typing (after a session, the keyboard focus is nowhere a person could tell).
  void click_peer_id(Person& person);
  // `viewer` types `id` and `password` into its connection screen and presses "Смотреть экран".
  void view(Person& viewer, const std::string& id, const std::string& password);
  // Clicks the accent button within the rows [top, bottom) of `person`'s window.
  bool click_accent(Person& person, int top, int bottom);
  // Closes both windows, the way a person ends the programs, and expects both to exit with 0.
  void close_both();

  // The SysV shared-memory segments that `pid` created and that still exist.
  static int shm_segments_of(pid_t pid);

  std::string outputs() const;
  // Saves what `person`'s window shows now, for a failure's message.
  std::string kept(const Person& person, const std::string& name) const;
  // Why the last wait_for failed.
  std::string failure_;

  std::vector<std::string> user_environment(const Person& person) const;

  PrivateLink link_;
  remote_desktop_tests::SignalingServer server_;
  Person a_;
  Person b_;
};

}  // namespace remote_desktop_app::testing
