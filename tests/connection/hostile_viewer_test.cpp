// The sharing flow against a scripted viewer that follows the protocol only so far, over real
// WebRTC on loopback and the test signaling server: one that never answers, one that goes
// silent or vanishes once the channel is open, one that floods the channel before its password
// is accepted. None of them holds the sharer, and so its manager, past its short limits.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/connection/go_online.hpp"
#include "remote_desktop_core/connection/session_steps.hpp"
#include "remote_desktop_core/connection/sharing_session.hpp"
#include "remote_desktop_core/connection/viewing_session.hpp"
#include "remote_desktop_core/json/value.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"
#include "remote_desktop_core/network/webrtc_peer/peer_connection.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "tests/e2e/loopback_sessions.hpp"
#include "tests/network/webrtc_pair.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/fake_capturer.hpp"
#include "tests/support/fake_encoder.hpp"
#include "tests/support/fake_injector.hpp"

namespace remote_desktop_core::connection {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
namespace signaling = network::signaling;
namespace webrtc_peer = network::webrtc_peer;

// What the scripted viewer does once the sharer has offered.
enum class Viewer {
  never_answers,
  silent_once_open,
  vanishes_once_open,
  floods_before_the_verdict,
};

// Answers the offer from `sharer` as a viewer would and waits for the channel.
asio::awaitable<std::optional<webrtc_peer::WebRtcPeer>> open_channel(
    std::shared_ptr<signaling::SignalingClient> client, std::string sharer) {
  std::string offer_type("offer");
  Result<signaling::SignalingMessage> offer =
      co_await signaling::wait_for_message_from(*client, std::move(offer_type), sharer);
  const json::Object* payload = offer && offer->payload ? offer->payload->if_object() : nullptr;
  const json::Value* sdp = payload ? payload->find_last("sdp") : nullptr;
  if (sdp == nullptr || sdp->if_string() == nullptr) {
    ADD_FAILURE() << "no offer";
    co_return std::nullopt;
  }
  const std::vector<network::IceServer> no_ice_servers;
  const std::string& offer_sdp = *sdp->if_string();
  const webrtc_peer::PeerOptions options = webrtc_peer::testing::loopback();
  Result<webrtc_peer::AnsweringPeer> answering =
      co_await webrtc_peer::create_answerer_peer(no_ice_servers, offer_sdp, options);
  if (answering.has_error()) {
    ADD_FAILURE() << answering.error().text();
    co_return std::nullopt;
  }
  std::string answer_type("answer");
  Result<void> sent =
      co_await send_sdp(*client, std::move(answer_type), sharer, std::move(answering->answer_sdp));
  EXPECT_FALSE(sent.has_error());
  Result<webrtc_peer::WebRtcPeer> peer = co_await webrtc_peer::wait_data_channel(
      std::move(answering->peer_connection), std::move(answering->data_channel_rx), EVENT_DEADLINE);
  if (peer.has_error()) {
    ADD_FAILURE() << peer.error().text();
    co_return std::nullopt;
  }
  co_return std::move(*peer);
}

// Plays `viewer` until the sharer's flow has ended (`sharer_done`), then lets go of everything.
asio::awaitable<void> play(Viewer viewer, std::shared_ptr<signaling::SignalingClient> client,
                           std::string sharer, std::shared_future<Result<void>> sharer_done) {
  if (viewer == Viewer::never_answers)
    co_return;
  std::optional<webrtc_peer::WebRtcPeer> peer = co_await open_channel(client, sharer);
  if (!peer)
    co_return;
  std::optional<webrtc_peer::testing::PathCut> gone;
  switch (viewer) {
    case Viewer::never_answers:
    case Viewer::silent_once_open:
      break;
    case Viewer::vanishes_once_open:
      // Killed: not a packet more, no close.
      gone.emplace(*peer->peer_connection);
      break;
    case Viewer::floods_before_the_verdict:
      EXPECT_FALSE(webrtc_peer::send_auth_request(*peer, "wrong password").has_error());
      // Twice what may wait before the password is accepted, while the gate pauses.
      for (std::size_t sent = 0; sent < 2 * network::auth_gate::PENDING_RECEIVE_BYTES;
           sent += 16 * 1024) {
        if (webrtc_peer::send_binary(peer->data_channel,
                                     webrtc_peer::testing::pattern(16 * 1024, 9))
                .has_error())
          break;  // closed by the sharer
      }
      break;
  }
  // Holding the connection (cut or not) until the sharer is done with it.
  while (sharer_done.wait_for(0s) != std::future_status::ready)
    co_await runtime::sleep(10ms);
  gone.reset();
  co_await webrtc_peer::close(peer->peer_connection);
}

using HostileViewerTest = LoopbackSessionTest;

asio::awaitable<void> locked_share(SharedManager shared, std::string viewer, std::string hash,
                                   SharingOptions options,
                                   std::shared_ptr<std::promise<Result<void>>> done) {
  auto manager = co_await shared->lock();
  Result<void> ended = co_await run_sharing_session(*manager, std::move(viewer), std::move(hash),
                                                    std::move(options));
  done->set_value(std::move(ended));
}

TEST_F(HostileViewerTest, NoViewerHoldsTheSharerPastItsLimits) {
  struct Case {
    const char* what;
    Viewer viewer;
    std::string expected;
    std::string logged;  // a line that tells why, or where it starts
  };
  const Case cases[] = {
      {"never answers", Viewer::never_answers, "Network error: Timeout waiting for answer",
       "Waiting for answer from "},
      {"silent once the channel is open", Viewer::silent_once_open,
       "Ошибка авторизации: Соединение закрыто до авторизации",
       "Nothing received on the channel for "},
      {"vanishes once the channel is open", Viewer::vanishes_once_open,
       "Ошибка авторизации: Соединение закрыто до авторизации",
       "Nothing received on the channel for "},
      {"floods before the verdict", Viewer::floods_before_the_verdict,
       "Ошибка авторизации: Соединение закрыто до авторизации",
       "Входящая очередь канала превысила 1048576 байт — канал закрыт"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const std::string sharer_id = "111-111-11" + std::to_string(n);
    const std::string viewer_id = "222-222-22" + std::to_string(n);
    SharedManager sharer = shared_online(sharer_id);
    SharedManager viewer = shared_online(viewer_id);
    std::shared_ptr<signaling::SignalingClient> viewer_client = run(viewer->lock())->signaling;

    SharingOptions options = sharing_;
    // Only the viewer that never answers waits out a short limit; the others answer in time.
    options.answer_timeout = c.viewer == Viewer::never_answers ? 500ms : EVENT_DEADLINE;
    // The first message's short limit is for the viewers that send none: the flood must find the
    // channel open, which on a loaded machine has taken longer than 500 ms after the answer.
    options.first_message_limit =
        c.viewer == Viewer::floods_before_the_verdict ? EVENT_DEADLINE : 500ms;
    // Waiting out the password wait or a refusal's pause would take longer than the set-up may.
    options.auth_timeout = 2 * EVENT_DEADLINE;
    options.auth_pause_unit =
        c.viewer == Viewer::floods_before_the_verdict ? 2 * EVENT_DEADLINE : 10ms;
    auto done = std::make_shared<std::promise<Result<void>>>();
    std::shared_future<Result<void>> result = done->get_future().share();
    const auto began = std::chrono::steady_clock::now();
    runtime_.spawn(locked_share(sharer, viewer_id, hash_, options, done), "sharer");
    runtime::Task script =
        runtime_.spawn(play(c.viewer, viewer_client, sharer_id, result), "viewer");
    ASSERT_EQ(result.wait_for(EVENT_DEADLINE), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(text_of(result.get()), c.expected);
    EXPECT_LT(took, EVENT_DEADLINE / 2) << "the sharer waited out a limit";
    bool logged = false;
    for (const std::string& line : log_.messages())
      logged = logged || line.starts_with(c.logged);
    EXPECT_TRUE(logged) << c.logged;
    // The manager is free for the next viewer, its slot as it was.
    EXPECT_EQ(run(sharer->lock())->session, nullptr);
    EXPECT_TRUE(script.join_for(EVENT_DEADLINE));
    log_.clear();
  }
}

// The other way round: a sharer that never offers (its request lost, or it is busy with another
// viewer) does not hold the viewer either.
TEST_F(HostileViewerTest, ViewerGivesUpOnASharerThatNeverOffers) {
  // Online, so that the request reaches it, but not listening.
  SharedManager sharer = shared_online(SHARER);
  SharedManager viewer = shared_online(VIEWER);
  ViewingOptions options = viewing_;
  options.offer_timeout = 300ms;
  const auto began = std::chrono::steady_clock::now();
  Result<void> viewed = run([&]() -> asio::awaitable<Result<void>> {
    auto manager = co_await viewer->lock();
    co_return co_await run_viewing_session(*manager, SHARER, PASSWORD, options);
  }());
  EXPECT_EQ(text_of(viewed), "Network error: Timeout waiting for offer");
  EXPECT_LT(std::chrono::steady_clock::now() - began, EVENT_DEADLINE / 2);
  EXPECT_EQ(run(viewer->lock())->session, nullptr);
}

}  // namespace
}  // namespace remote_desktop_core::connection
