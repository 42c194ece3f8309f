// Both session flows in one process, over real WebRTC on loopback and the test signaling server,
// each manager behind its mutex as the application keeps it: when one side closes or drops its
// connection, the other side notices at once, and when the network between them goes, both
// notice within the silence limit. A stored session ends itself (its tasks stop, its end is
// reported with why, its slot is cleared, "Session disconnected" is logged, the viewer's held
// input is released); a verdict wait fails without waiting out its limit, so the manager's lock
// is free for the next viewer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/connection/go_online.hpp"
#include "remote_desktop_core/connection/password.hpp"
#include "remote_desktop_core/connection/sharing_session.hpp"
#include "remote_desktop_core/connection/viewing_session.hpp"
#include "remote_desktop_core/input/system_input_injector.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/channel_codec.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/e2e/eventually.hpp"
#include "tests/e2e/loopback_sessions.hpp"
#include "tests/network/sent_message_rewrite.hpp"
#include "tests/network/webrtc_pair.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/fake_capturer.hpp"
#include "tests/support/fake_encoder.hpp"
#include "tests/support/fake_injector.hpp"
#include "tests/support/recording_input_platform.hpp"
#include "tests/support/signaling_server.hpp"

// Last: Xlib defines macros such as None and Status.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace remote_desktop_core::connection {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using remote_desktop_tests::EVENT_DEADLINE;

constexpr const char* ENDED = "Data channel closed, ending the session";

// The manager's latest report, once it says the session is over.
SessionReport ended_report(runtime::WatchReceiver<SessionReport>& reports) {
  e2e::eventually([&] { return !reports.borrow().active; }, EVENT_DEADLINE);
  return reports.borrow();
}

// A flow run as the command layer runs it: with the manager locked from start to end.
enum class Flow { sharing, viewing };

asio::awaitable<void> locked_flow(SharedManager shared, Flow flow, std::string peer_id,
                                  std::string secret, SharingOptions sharing,
                                  ViewingOptions viewing,
                                  std::shared_ptr<std::promise<Result<void>>> done) {
  auto manager = co_await shared->lock();
  Result<void> result;
  if (flow == Flow::sharing) {
    result = co_await run_sharing_session(*manager, std::move(peer_id), std::move(secret),
                                          std::move(sharing));
  } else {
    result = co_await run_viewing_session(*manager, std::move(peer_id), std::move(secret),
                                          std::move(viewing));
  }
  done->set_value(std::move(result));
}

asio::awaitable<runtime::WaitStatus> queue_end(runtime::Receiver<encode::EncodedFrame>& frames) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline limit(executor, EVENT_DEADLINE);
  for (;;) {
    std::stop_token token = limit.token();
    runtime::Recv<encode::EncodedFrame> next = co_await frames.recv(std::move(token));
    if (!next.ok())
      co_return next.status();
  }
}

asio::awaitable<runtime::WaitStatus> first_frame(runtime::Receiver<encode::EncodedFrame>& frames,
                                                 std::chrono::milliseconds limit) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline deadline(executor, limit);
  std::stop_token token = deadline.token();
  runtime::Recv<encode::EncodedFrame> next = co_await frames.recv(std::move(token));
  co_return next.status();
}

class SessionEndTest : public LoopbackSessionTest {
 protected:
  std::future<Result<void>> start(const SharedManager& shared, Flow flow, std::string peer_id,
                                  std::string secret) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    std::future<Result<void>> result = done->get_future();
    runtime_.spawn(
        locked_flow(shared, flow, std::move(peer_id), std::move(secret), sharing_, viewing_, done),
        "flow");
    return result;
  }

  // The viewer asks first; the sharer offers once the viewer waits.
  std::pair<Result<void>, Result<void>> connect(const SharedManager& sharer,
                                                const SharedManager& viewer,
                                                const std::string& password = PASSWORD) {
    std::future<Result<void>> viewed = start(viewer, Flow::viewing, SHARER, password);
    EXPECT_TRUE(log_.wait_for(std::string("Waiting for offer from ") + SHARER, EVENT_DEADLINE));
    std::future<Result<void>> shared = start(sharer, Flow::sharing, VIEWER, hash_);
    EXPECT_EQ(shared.wait_for(EVENT_DEADLINE), std::future_status::ready);
    EXPECT_EQ(viewed.wait_for(EVENT_DEADLINE), std::future_status::ready);
    return {shared.get(), viewed.get()};
  }

  bool slot_empty(const SharedManager& shared) { return run(shared->lock())->session == nullptr; }

  // Two managers online, a session between them that streams, and what each reports.
  struct Streaming {
    SharedManager sharer;
    SharedManager viewer;
    std::shared_ptr<test::ScriptedCapturer::Record> capture;
    runtime::WatchReceiver<SessionReport> sharer_reports;
    runtime::WatchReceiver<SessionReport> viewer_reports;
  };
  // `sharer_injector`, when given, takes the place of the recording injector on the sharing side.
  std::optional<Streaming> streaming(
      std::unique_ptr<input::InputInjector> sharer_injector = nullptr) {
    SharedManager sharer = shared_online(SHARER);
    if (sharer_injector)
      run(sharer->lock())->set_injector(std::move(sharer_injector));
    std::shared_ptr<test::ScriptedCapturer::Record> capture = capture_;
    SharedManager viewer = shared_online(VIEWER);
    Streaming s{sharer, viewer, capture, run(sharer->lock())->session_reports.subscribe(),
                run(viewer->lock())->session_reports.subscribe()};
    auto [shared, viewed] = connect(sharer, viewer);
    EXPECT_EQ(text_of(shared), "success");
    EXPECT_EQ(text_of(viewed), "success");
    if (shared.has_error() || viewed.has_error())
      return std::nullopt;
    EXPECT_TRUE(eventually([&] { return capture->calls.load() >= 2; }, EVENT_DEADLINE))
        << "no streaming";
    return s;
  }

  // The viewer holds Ctrl+F2's F2 and drags with the left button, as a person would mid-way.
  void hold_input(const SharedManager& viewer) {
    auto manager = run(viewer->lock());
    for (const input::InputEvent& event : HELD) {
      Result<void> sent = run(send_input_event(*manager, event));
      EXPECT_FALSE(sent.has_error()) << sent.error();
    }
  }

  // Ends whatever session either side still stores.
  void end_both(const Streaming& s) {
    for (const SharedManager* shared : {&s.sharer, &s.viewer})
      run(end_session(*run((*shared)->lock())));
  }

  static inline const input::InputEvent HELD[] = {
      input::KeyDown{"F2", {.ctrl = true}},
      input::MouseDown{input::MouseButton::Left, 5, 6},
      input::MouseMove{30, 20},
      input::KeyDown{"Shift", {.shift = true}},
  };
};

std::unique_ptr<input::InputInjector> recorded_injector(std::shared_ptr<test::InputRecord> record) {
  return std::make_unique<input::SystemInputInjector>(
      std::make_unique<test::RecordingInputPlatform>(record),
      std::make_unique<test::FakeClipboard>(record));
}

// One side ends its session, by end_session (disconnect) or as its process would when it exits:
// tasks aborted, handles released, no close; the other side's stored session ends.
TEST_F(SessionEndTest, SessionEndsWhenThePeerEndsItsSide) {
  struct Case {
    const char* name;
    bool viewer_ends;
    bool closes;
  };
  const Case cases[] = {
      {"viewer disconnects", true, true},
      {"viewer's process ends", true, false},
      {"sharer disconnects", false, true},
      {"sharer's process ends", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    std::optional<Streaming> session = streaming();
    ASSERT_TRUE(session.has_value());
    auto& [sharer, viewer, capture, sharer_reports, viewer_reports] = *session;
    EXPECT_EQ(sharer_reports.borrow(),
              (SessionReport{1, SessionRole::sharing, VIEWER, true, SessionEnd::here, ""}));
    EXPECT_EQ(viewer_reports.borrow(),
              (SessionReport{1, SessionRole::viewing, SHARER, true, SessionEnd::here, ""}));

    std::optional<runtime::Receiver<encode::EncodedFrame>> frames;
    {
      auto manager = run(viewer->lock());
      auto record = run(manager->session->lock());
      frames = std::exchange(record->video_rx, std::nullopt);
    }
    ASSERT_TRUE(frames.has_value());

    const SharedManager& ending = c.viewer_ends ? viewer : sharer;
    {
      auto manager = run(ending->lock());
      if (c.closes) {
        run(end_session(*manager));
      } else {
        SharedSession dropped = std::exchange(manager->session, nullptr);
        auto record = run(dropped->lock());
        if (record->sender_task)
          record->sender_task->abort();
        if (record->pipeline_task)
          record->pipeline_task->abort();
      }
    }
    ASSERT_TRUE(log_.wait_for(ENDED, EVENT_DEADLINE));
    ASSERT_TRUE(eventually([&] { return log_.count("Session disconnected") >= (c.closes ? 2 : 1); },
                           EVENT_DEADLINE));
    EXPECT_EQ(log_.count(ENDED), 1U) << "only the side that did not end its session ends it";
    EXPECT_TRUE(slot_empty(sharer));
    EXPECT_TRUE(slot_empty(viewer));
    EXPECT_TRUE(eventually([&] { return capture->destroyed.load(); }, EVENT_DEADLINE))
        << "the pipeline task still runs";
    EXPECT_EQ(run(queue_end(*frames)), runtime::WaitStatus::closed)
        << "the viewer's frame queue did not end";
    const SessionReport other_report =
        ended_report(c.viewer_ends ? sharer_reports : viewer_reports);
    EXPECT_EQ(other_report.end, SessionEnd::peer_closed);
    EXPECT_EQ(other_report.detail, "Data channel closed");
    const SessionReport ending_report = (c.viewer_ends ? viewer_reports : sharer_reports).borrow();
    if (c.closes) {
      EXPECT_FALSE(ending_report.active);
      EXPECT_EQ(ending_report.end, SessionEnd::here);
    } else {
      EXPECT_TRUE(ending_report.active) << "a session dropped without end_session reports nothing";
    }
  }
}

// A peer that sends a message longer than any may be ends the session as a failure; the user is
// told why in the page's language, and the log keeps the stack's terms.
TEST_F(SessionEndTest, TooLongAMessageEndsTheSessionSayingWhyInTheUsersLanguage) {
  std::optional<Streaming> session = streaming();
  ASSERT_TRUE(session.has_value());
  std::optional<network::webrtc_peer::testing::SentMessageRewrite> rewrite;
  {
    auto manager = run(session->viewer->lock());
    auto record = run(manager->session->lock());
    rewrite.emplace(record->peer.peer_connection->webrtcbin());
    rewrite->replace_next(network::webrtc_peer::testing::pattern(200000, 3));
    EXPECT_FALSE(network::webrtc_peer::send_binary(record->peer.data_channel,
                                                   network::webrtc_peer::testing::pattern(10, 1))
                     .has_error());
  }
  const SessionReport report = ended_report(session->sharer_reports);
  EXPECT_EQ(report.end, SessionEnd::failed);
  EXPECT_EQ(report.detail, "собеседник прислал сообщение длиннее 65535 байт");
  EXPECT_TRUE(log_.wait_for("the peer sent a message of more than 65535 bytes, ending the session",
                            EVENT_DEADLINE));
  rewrite.reset();
  end_both(*session);
}

// The network between the two goes: neither side hears the other any more, both end their
// session within the silence limit and say that the peer was lost.
TEST_F(SessionEndTest, SessionEndsOnBothSidesWhenTheNetworkGoes) {
  sharing_.liveness.silence_limit = 1s;
  viewing_.liveness.silence_limit = 1s;
  std::optional<Streaming> session = streaming();
  ASSERT_TRUE(session.has_value());
  auto& [sharer, viewer, capture, sharer_reports, viewer_reports] = *session;
  // The stream keeps both sides hearing each other past the limit.
  EXPECT_FALSE(eventually(
      [&] { return !sharer_reports.borrow().active || !viewer_reports.borrow().active; }, 2s));

  std::optional<network::webrtc_peer::testing::PathCut> cuts[2];
  cuts[0].emplace(*run(run(sharer->lock())->session->lock())->peer.peer_connection);
  cuts[1].emplace(*run(run(viewer->lock())->session->lock())->peer.peer_connection);
  const auto cut = std::chrono::steady_clock::now();
  for (runtime::WatchReceiver<SessionReport>* reported : {&sharer_reports, &viewer_reports}) {
    const SessionReport report = ended_report(*reported);
    EXPECT_FALSE(report.active);
    EXPECT_EQ(report.end, SessionEnd::peer_lost) << report.detail;
    EXPECT_THAT(report.detail, ::testing::StartsWith("Nothing received from the peer for "));
  }
  // Counted from the last packet before the cut.
  EXPECT_GE(std::chrono::steady_clock::now() - cut, 1s - 200ms);
  EXPECT_TRUE(eventually([&] { return slot_empty(sharer) && slot_empty(viewer); }, EVENT_DEADLINE));
  EXPECT_TRUE(eventually([&] { return capture->destroyed.load(); }, EVENT_DEADLINE))
      << "the pipeline task still runs";
  EXPECT_EQ(log_.count(ENDED), 0U);
  for (auto& one : cuts)
    one.reset();
}

// A sharing side slow to send its first picture keeps its viewer for FIRST_PICTURE_LIMIT,
// whatever the viewer hears meanwhile (its own messages' acknowledgements); one that sends
// nothing for longer is given up, and both sides say that the connection was lost.
TEST_F(SessionEndTest, FirstPictureHasItsFullAllowance) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first_picture;
    bool kept;
  };
  const Case cases[] = {{"first picture after 8 s", 8000ms, true},
                        {"nothing for 11 s", 11000ms, false}};
  static_assert(network::webrtc_peer::FIRST_PICTURE_LIMIT == 10s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    SharedManager sharer = shared_online(SHARER);
    const auto delay = c.first_picture;
    run(sharer->lock())
        ->set_capturer(std::make_unique<test::ScriptedCapturer>(
            64, 48, std::vector<error::Result<capture::Frame>>{}, [delay](std::size_t call) {
              if (call == 0)
                std::this_thread::sleep_for(delay);
            }));
    SharedManager viewer = shared_online(VIEWER);
    runtime::WatchReceiver<SessionReport> sharer_reports =
        run(sharer->lock())->session_reports.subscribe();
    runtime::WatchReceiver<SessionReport> viewer_reports =
        run(viewer->lock())->session_reports.subscribe();
    auto [shared, viewed] = connect(sharer, viewer);
    ASSERT_EQ(text_of(shared), "success");
    ASSERT_EQ(text_of(viewed), "success");
    const auto accepted = std::chrono::steady_clock::now();
    std::optional<runtime::Receiver<encode::EncodedFrame>> frames;
    {
      auto manager = run(viewer->lock());
      auto record = run(manager->session->lock());
      frames = std::exchange(record->video_rx, std::nullopt);
    }
    ASSERT_TRUE(frames.has_value());
    if (c.kept) {
      EXPECT_EQ(run(first_frame(*frames, c.first_picture + 3s)), runtime::WaitStatus::ok)
          << "no picture";
      EXPECT_GE(std::chrono::steady_clock::now() - accepted, c.first_picture - 500ms);
      EXPECT_TRUE(viewer_reports.borrow().active) << viewer_reports.borrow().detail;
      EXPECT_TRUE(sharer_reports.borrow().active) << sharer_reports.borrow().detail;
      for (const SharedManager* side : {&sharer, &viewer})
        run(end_session(*run((*side)->lock())));
    } else {
      const SessionReport at_viewer = ended_report(viewer_reports);
      const auto took = std::chrono::steady_clock::now() - accepted;
      EXPECT_EQ(at_viewer.end, SessionEnd::peer_lost) << at_viewer.detail;
      EXPECT_THAT(at_viewer.detail, ::testing::StartsWith("No picture from the peer for "));
      EXPECT_GE(took, 10s - 500ms);
      EXPECT_LT(took, 11s);
      const SessionReport at_sharer = ended_report(sharer_reports);
      EXPECT_EQ(at_sharer.end, SessionEnd::peer_lost) << at_sharer.detail;
    }
    EXPECT_TRUE(
        eventually([&] { return slot_empty(sharer) && slot_empty(viewer); }, EVENT_DEADLINE));
  }
}

// Whichever way the session ends, the sharing side lets go of the keys and the button that the
// viewer held down, at once and not at the next session.
TEST_F(SessionEndTest, InputTheViewerHeldIsReleasedHoweverTheSessionEnds) {
  enum class Way { sharer_disconnects, viewer_disconnects, network_goes };
  struct Case {
    const char* name;
    Way way;
    SessionEnd end;
  };
  const Case cases[] = {
      {"sharer disconnects", Way::sharer_disconnects, SessionEnd::here},
      {"viewer disconnects", Way::viewer_disconnects, SessionEnd::peer_closed},
      {"network goes", Way::network_goes, SessionEnd::peer_lost},
  };
  // A close that follows half the limit of silence counts as a loss, and the viewer only
  // acknowledges: on a loaded machine its acknowledgements have come 0.55 s apart, which a 1 s
  // limit took for the start of a loss.
  sharing_.liveness.silence_limit = 3s;
  viewing_.liveness.silence_limit = 3s;
  const std::vector<std::string> pressed{"key Control down", "key F2 down",      "key Control up",
                                         "move 5 6",         "button Left down", "move 30 20",
                                         "key Shift down"};
  std::vector<std::string> released = pressed;
  released.insert(released.end(), {"button Left up", "key Shift up", "key F2 up"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto platform_calls = std::make_shared<test::InputRecord>();
    std::optional<Streaming> session = streaming(recorded_injector(platform_calls));
    ASSERT_TRUE(session.has_value());
    hold_input(session->viewer);
    ASSERT_TRUE(eventually([&] { return platform_calls->calls().size() >= pressed.size(); },
                           EVENT_DEADLINE));
    EXPECT_EQ(platform_calls->calls(), pressed);

    std::shared_ptr<network::webrtc_peer::PeerConnection> connections[2];
    if (c.way == Way::network_goes) {
      connections[0] = run(run(session->sharer->lock())->session->lock())->peer.peer_connection;
      connections[1] = run(run(session->viewer->lock())->session->lock())->peer.peer_connection;
    }
    std::optional<network::webrtc_peer::testing::PathCut> cuts[2];
    {
      // When the peer ends it, the sharer's manager is busy elsewhere (a set-up waiting for
      // the next peer): the session's own end must let go, not the later clean-up.
      std::optional<decltype(run(session->sharer->lock()))> busy;
      if (c.way != Way::sharer_disconnects)
        busy.emplace(run(session->sharer->lock()));
      switch (c.way) {
        case Way::sharer_disconnects:
          run(end_session(*run(session->sharer->lock())));
          break;
        case Way::viewer_disconnects:
          run(end_session(*run(session->viewer->lock())));
          break;
        case Way::network_goes:
          cuts[0].emplace(*connections[0]);
          cuts[1].emplace(*connections[1]);
          break;
      }
      EXPECT_EQ(ended_report(session->sharer_reports).end, c.end);
      EXPECT_TRUE(eventually([&] { return platform_calls->calls().size() >= released.size(); },
                             EVENT_DEADLINE));
      EXPECT_EQ(platform_calls->calls(), released);
    }
    end_both(*session);
    for (auto& one : cuts)
      one.reset();
  }
}

// The same against the X server: once the viewer is gone from the network, no key and no button
// stays down.
TEST_F(SessionEndTest, NothingStaysPressedOnTheDesktopAfterTheViewerWentAway) {
  sharing_.liveness.silence_limit = 1s;
  viewing_.liveness.silence_limit = 1s;
  auto created = input::create_input_injector();
  ASSERT_TRUE(created) << created.error();
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), XCloseDisplay);
  ASSERT_TRUE(display) << "no X display";
  const KeyCode f2 = XKeysymToKeycode(display.get(), XK_F2);
  const KeyCode shift = XKeysymToKeycode(display.get(), XK_Shift_L);
  ASSERT_NE(f2, 0);
  ASSERT_NE(shift, 0);
  const auto key_down = [&](KeyCode code) {
    char keys[32] = {};
    XQueryKeymap(display.get(), keys);
    return (keys[code / 8] & (1 << (code % 8))) != 0;
  };

  const auto left_down = [&] {
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(display.get(), DefaultRootWindow(display.get()), &root, &child, &root_x, &root_y,
                  &x, &y, &mask);
    return (mask & Button1Mask) != 0;
  };
  ASSERT_FALSE(key_down(f2) || key_down(shift) || left_down()) << "held before the test";

  std::optional<Streaming> session = streaming(std::move(*created));
  ASSERT_TRUE(session.has_value());
  hold_input(session->viewer);
  EXPECT_TRUE(
      eventually([&] { return key_down(f2) && key_down(shift) && left_down(); }, EVENT_DEADLINE))
      << "the viewer's input did not reach the desktop";

  std::shared_ptr<network::webrtc_peer::PeerConnection> connections[2] = {
      run(run(session->sharer->lock())->session->lock())->peer.peer_connection,
      run(run(session->viewer->lock())->session->lock())->peer.peer_connection};
  std::optional<network::webrtc_peer::testing::PathCut> cuts[2];
  {
    // The sharer's manager busy with a set-up for the next peer meanwhile.
    auto busy = run(session->sharer->lock());
    cuts[0].emplace(*connections[0]);
    cuts[1].emplace(*connections[1]);
    EXPECT_EQ(ended_report(session->sharer_reports).end, SessionEnd::peer_lost);
    EXPECT_TRUE(eventually([&] { return !key_down(f2) && !key_down(shift) && !left_down(); },
                           EVENT_DEADLINE))
        << "F2 " << key_down(f2) << ", Shift " << key_down(shift) << ", left button "
        << left_down();
  }
  end_both(*session);
  for (auto& one : cuts)
    one.reset();
}

// An authenticated viewer that sends pointer moves as fast as its stack takes them, for longer
// than the silence limit three times over: neither side takes the other for gone.
TEST_F(SessionEndTest, ViewerFloodingInputKeepsItsSession) {
  sharing_.liveness.silence_limit = 1s;
  viewing_.liveness.silence_limit = 1s;
  std::optional<Streaming> session = streaming();
  ASSERT_TRUE(session.has_value());
  std::shared_ptr<network::webrtc_peer::DataChannel> channel =
      run(run(session->viewer->lock())->session->lock())->peer.data_channel;
  const std::vector<std::uint8_t> move = network::encode_input_message(input::MouseMove{10, 20});
  const auto until = std::chrono::steady_clock::now() + 3s;
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (network::webrtc_peer::buffered_amount(channel) > 256 * 1024) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    for (int i = 0; i < 100; ++i)
      sent += network::webrtc_peer::send_binary(channel, move).has_error() ? 0 : 1;
  }
  EXPECT_GT(sent, 10000U);
  EXPECT_TRUE(session->sharer_reports.borrow().active) << session->sharer_reports.borrow().detail;
  EXPECT_TRUE(session->viewer_reports.borrow().active) << session->viewer_reports.borrow().detail;
  std::printf("%zu pointer moves sent in 3 s\n", sent);
  end_both(*session);
}

// A viewer that was refused and left: the sharer's verdict wait fails at once, saying that the
// password was wrong, instead of holding the manager for its whole limit.
TEST_F(SessionEndTest, VerdictWaitFailsOnceTheRefusedViewerHasLeft) {
  SharedManager sharer = shared_online(SHARER);
  std::shared_ptr<test::ScriptedCapturer::Record> capture = capture_;
  SharedManager viewer = shared_online(VIEWER);
  // Waiting it out would take longer than the set-up may.
  sharing_.auth_timeout = 2 * EVENT_DEADLINE;
  const auto began = std::chrono::steady_clock::now();
  auto [shared, viewed] = connect(sharer, viewer, "wrong password");
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(text_of(viewed), "Ошибка авторизации: Неверный пароль");
  EXPECT_EQ(text_of(shared), "Ошибка авторизации: Собеседник ввёл неверный пароль и отключился");
  EXPECT_LT(took, EVENT_DEADLINE) << "the sharer waited out its limit";
  EXPECT_TRUE(slot_empty(sharer));
  EXPECT_TRUE(capture->destroyed.load());
  EXPECT_EQ(capture->calls.load(), 0U) << "captured without a password";
  // The manager is free for the next viewer.
  EXPECT_TRUE(sharer->try_lock().has_value());
}

}  // namespace
}  // namespace remote_desktop_core::connection
