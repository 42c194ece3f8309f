// Both session flows in one process, against the test signaling server and over real WebRTC on
// loopback, with scripted devices: their preconditions, what they do with what the peer sends,
// what a failure leaves behind, and the hand-over from a stored session to the next.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/connection/connection_manager.hpp"
#include "remote_desktop_core/connection/go_online.hpp"
#include "remote_desktop_core/connection/password.hpp"
#include "remote_desktop_core/connection/sharing_session.hpp"
#include "remote_desktop_core/connection/viewing_session.hpp"
#include "remote_desktop_core/json/parser.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/e2e/eventually.hpp"
#include "tests/e2e/loopback_sessions.hpp"
#include "tests/e2e/udp_sockets.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/fake_capturer.hpp"
#include "tests/support/fake_encoder.hpp"
#include "tests/support/fake_injector.hpp"
#include "tests/support/signaling_server.hpp"

namespace remote_desktop_core::connection {
namespace {

namespace signaling = network::signaling;
namespace webrtc_peer = network::webrtc_peer;
using namespace std::chrono_literals;
using e2e::eventually;
using e2e::udp_sockets;
using remote_desktop_tests::EVENT_DEADLINE;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

asio::awaitable<std::optional<signaling::SignalingMessage>> next_message(
    std::shared_ptr<signaling::SignalingClient> client, std::string type,
    std::chrono::milliseconds timeout) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  runtime::Deadline limit(executor, timeout);
  std::stop_token token = limit.token();
  auto message = co_await signaling::wait_for_message(*client, std::move(type), std::move(token));
  if (!message || message->has_error())
    co_return std::nullopt;
  co_return std::move(**message);
}

// Turns a flow's awaited result into a promise so the test thread can wait on it with a timeout
// through the future, while the flow runs on the runtime; the promise is set exactly once, when
// the flow returns.
asio::awaitable<void> deliver(asio::awaitable<Result<void>> flow,
                              std::shared_ptr<std::promise<Result<void>>> done) {
  Result<void> result = co_await std::move(flow);
  done->set_value(std::move(result));
}

// The scripted devices of one sharing session and what they did.
struct Devices {
  // The records are shared with the scripted devices, so a test can still read them after the
  // manager takes the devices and a flow moves or destroys them.
  std::shared_ptr<test::ScriptedCapturer::Record> capturer;
  std::shared_ptr<test::ScriptedEncoder::Record> encoder;
  // Stays null when prepare is called without an injector.
  std::shared_ptr<test::RecordingInjector::Record> injector;
};

class SessionFlowTest : public LoopbackSessionTest {
 protected:
  // Spawns the flow on the runtime under the name "flow" and returns at once, so the test can act
  // on the other side while the flow waits and then bound its wait with wait_for.
  std::future<Result<void>> start(asio::awaitable<Result<void>> flow) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    std::future<Result<void>> result = done->get_future();
    runtime_.spawn(deliver(std::move(flow), std::move(done)), "flow");
    return result;
  }

  // A manager registered under `id`, with no ICE servers: nothing leaves loopback.
  std::unique_ptr<ConnectionManager> online(const std::string& id) {
    // Each call registers a fresh manager, so every peer in a test has its own signaling client.
    auto manager =
        std::make_unique<ConnectionManager>(create_connection_manager(server_.url("/vantu/ws")));
    // With the ICE server list emptied, gathering yields only local candidates, which keeps all
    // traffic inside loopback.
    manager->config.ice_servers.clear();
    const Result<void> connected = run(connect_signaling(id, *manager));
    EXPECT_EQ(text_of(connected), "success");
    return manager;
  }

  // Installs a 64x48 scripted capturer, a scripted encoder and, unless with_injector is false, a
  // recording injector.
  Devices prepare(ConnectionManager& manager, bool with_injector = true) {
    auto capturer = std::make_unique<test::ScriptedCapturer>(64, 48);
    auto encoder = std::make_unique<test::ScriptedEncoder>();
    // The records are taken before the devices are moved into the manager; after the move the
    // devices are reached only through manager fields that a flow may reset.
    Devices devices{capturer->record(), encoder->record(), nullptr};
    manager.set_capturer(std::move(capturer));
    manager.set_encoder(std::move(encoder));
    if (with_injector) {
      auto injector = std::make_unique<test::RecordingInjector>();
      devices.injector = injector->record();
      manager.set_injector(std::move(injector));
    }
    return devices;
  }

  void send(ConnectionManager& from, const std::string& type, const std::string& to,
            json::Value payload) {
    // An ASSERT here ends only this helper, not the calling test, so a failed send shows up as a
    // failure, after which the test goes on.
    ASSERT_FALSE(
        run(signaling::send_message(*from.signaling, type, to, std::move(payload))).has_error());
  }
  void send(ConnectionManager& from, const std::string& type, const std::string& to,
            const char* payload_json) {
    // Parses the JSON text first, so a case table can list payloads as literal strings, including
    // non-objects such as "null" or "[]".
    json::ParseResult<json::Value> payload = json::parse(payload_json);
    ASSERT_TRUE(payload.has_value()) << payload_json;
    send(from, type, to, std::move(*payload));
  }

  // Both flows at once: the viewer asks first, the sharer offers when the viewer waits.
  void connect(ConnectionManager& sharer, ConnectionManager& viewer, Result<void>* shared_result,
               Result<void>* viewed_result, const std::string& password = PASSWORD) {
    // The viewer is started first: the sharer's offer then arrives while the viewer is already in
    // its offer wait rather than being dropped.
    std::future<Result<void>> viewed =
        start(run_viewing_session(viewer, SHARER, password, viewing_));
    // Waiting for this log line is what orders the two flows; starting the sharer earlier could
    // send the offer before the viewer listens for it.
    ASSERT_TRUE(log_.wait_for(std::string("Waiting for offer from ") + SHARER, EVENT_DEADLINE));
    std::future<Result<void>> shared = start(run_sharing_session(sharer, VIEWER, hash_, sharing_));
    ASSERT_EQ(shared.wait_for(EVENT_DEADLINE), std::future_status::ready);
    // The viewer gets 70s rather than EVENT_DEADLINE, more than the 60s viewer auth timeout that
    // one test sets, so a viewer ended by that wait still finishes in time.
    ASSERT_EQ(viewed.wait_for(70s), std::future_status::ready);
    *shared_result = shared.get();
    *viewed_result = viewed.get();
  }
  // The common case: both flows must report success.
  void connect(ConnectionManager& sharer, ConnectionManager& viewer) {
    Result<void> shared;
    Result<void> viewed;
    connect(sharer, viewer, &shared, &viewed);
    EXPECT_EQ(text_of(shared), "success");
    EXPECT_EQ(text_of(viewed), "success");
  }

  // Bounded by EVENT_DEADLINE; an empty optional means no message of that type arrived in time or
  // the wait failed.
  std::optional<signaling::SignalingMessage> receive(ConnectionManager& at, std::string type) {
    return run(next_message(at.signaling, std::move(type), EVENT_DEADLINE));
  }

  // The messages of `target` among `wanted`, in the order logged.
  std::vector<std::string> logged(std::string_view target, const std::vector<std::string>& wanted) {
    std::vector<std::string> found;
    for (const std::string& message : log_.messages(target)) {
      if (std::find(wanted.begin(), wanted.end(), message) != wanted.end())
        found.push_back(message);
    }
    return found;
  }
};

TEST_F(SessionFlowTest, MissingPreconditionsFailBeforeAnythingIsSentOrBuilt) {
  struct Case {
    const char* name;
    bool signaling;
    bool capturer;
    bool encoder;
    const char* error;
    bool capturer_stays;
    bool encoder_stays;
  };
  // The expected columns show the checks run in order signaling, capturer, encoder: with no
  // signaling both devices stay; with the encoder missing the capturer has already been taken and
  // destroyed.
  const Case cases[] = {
      {"no signaling client", false, true, true, "Connection error: Not connected to signaling",
       true, true},
      {"no capturer", true, false, true, "Connection error: No capturer set", false, true},
      {"no encoder", true, true, false, "Connection error: No encoder set", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ConnectionManager> manager =
        c.signaling ? online(SHARER)
                    : std::make_unique<ConnectionManager>(create_connection_manager("ws://x/"));
    Devices devices = prepare(*manager);
    if (!c.capturer)
      manager->capturer.reset();
    if (!c.encoder)
      manager->encoder.reset();
    // Counting connections before the flow lets the test prove it opened no new connection.
    const std::size_t before = server_.connections().size();

    EXPECT_EQ(text_of(run(run_sharing_session(*manager, VIEWER, hash_, sharing_))), c.error);
    EXPECT_EQ(manager->capturer != nullptr, c.capturer_stays);
    EXPECT_EQ(manager->encoder != nullptr, c.encoder_stays);
    // In the "no capturer" case the test itself reset the capturer, so it counts as destroyed
    // there as well.
    EXPECT_EQ(devices.capturer->destroyed.load(), !c.capturer_stays);
    // No precondition failure touches the injector.
    EXPECT_NE(manager->injector, nullptr);
    EXPECT_EQ(manager->session, nullptr);
    if (c.signaling) {
      const std::vector<remote_desktop_tests::ServerConnection> seen = server_.connections();
      ASSERT_EQ(seen.size(), before);
      // The newest connection is this case's manager; one received message means it sent nothing
      // beyond its registration.
      EXPECT_EQ(seen.back().received.size(), 1U) << "sent more than its registration";
    }
  }

  ConnectionManager offline = create_connection_manager("ws://x/");
  // The viewing flow refuses on the same missing-signaling precondition, and no UDP socket shows
  // no peer connection was made.
  EXPECT_EQ(text_of(run(run_viewing_session(offline, SHARER, PASSWORD, viewing_))),
            "Connection error: Not connected to signaling");
  EXPECT_EQ(udp_sockets(), 0);
}

// The viewer's answer is taken only from the viewer's ID exactly as given, and only with an SDP
// string in it; a sharer that cannot use it closes its peer connection.
TEST_F(SessionFlowTest, SharerRefusesAnAnswerWithoutUsableSdpAndClosesItsConnection) {
  struct Case {
    const char* payload;
    const char* error;
  };
  // Non-object payloads and a non-string sdp fail before the peer sees them; a string that is not
  // valid SDP reaches the peer and fails there, with a detail after the prefix, hence StartsWith.
  const Case cases[] = {
      {"null", "Connection error: No SDP in answer"},
      {"[]", "Connection error: No SDP in answer"},
      {"{}", "Connection error: No SDP in answer"},
      {R"({"sdp":5})", "Connection error: No SDP in answer"},
      {R"({"sdp":"v=0"})", "Network error: Invalid answer SDP: "},
  };
  std::unique_ptr<ConnectionManager> viewer = online(VIEWER);
  // Differs from the viewer's ID in its hyphens only, and another peer.
  std::unique_ptr<ConnectionManager> impostor = online("222222222");
  std::unique_ptr<ConnectionManager> other = online("333-333-333");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // Clearing the log makes wait_for see only this case's lines.
    log_.clear();
    // A new sharer per case, because each failing flow consumes and destroys its devices.
    std::unique_ptr<ConnectionManager> sharer = online(SHARER);
    Devices devices = prepare(*sharer);
    std::future<Result<void>> shared =
        start(run_sharing_session(*sharer, VIEWER, hash_, sharing_));
    // The offer reaching the viewer means the sharer now waits for the answer and has an open peer
    // connection.
    ASSERT_TRUE(receive(*viewer, "offer").has_value());
    EXPECT_GT(udp_sockets(), 0);

    // Were this one taken, the flow would fail on its SDP. Its sender is no peer ID: the
    // sharer's reader drops it as it arrives.
    send(*impostor, "answer", SHARER, R"({"sdp":"from the impostor"})");
    // Waiting for the drop line before the next send keeps the three answers in a known order at
    // the sharer.
    ASSERT_TRUE(log_.wait_for(R"(Сообщение сигналинга отброшено: "from" не ID пира: "222222222")",
                              EVENT_DEADLINE));
    send(*other, "answer", SHARER, R"({"sdp":"from another peer"})");
    // A well-formed answer from the wrong peer is skipped, not treated as a failure.
    ASSERT_TRUE(log_.wait_for("Ждём answer от 222-222-222, пропускаем answer", EVENT_DEADLINE));
    // Only this answer, from the expected viewer, decides the case.
    send(*viewer, "answer", SHARER, c.payload);
    ASSERT_EQ(shared.wait_for(EVENT_DEADLINE), std::future_status::ready);
    EXPECT_THAT(text_of(shared.get()), StartsWith(c.error));

    EXPECT_EQ(udp_sockets(), 0) << "the peer connection was left open";
    EXPECT_TRUE(devices.capturer->destroyed);
    EXPECT_TRUE(devices.encoder->destroyed);
    EXPECT_EQ(sharer->capturer, nullptr);
    // The injector stays because the flow fails before the point where it would take it.
    EXPECT_NE(sharer->injector, nullptr) << "the injector is taken only after the answer";
    EXPECT_EQ(sharer->session, nullptr);
  }
}

TEST_F(SessionFlowTest, ViewerTakesTheOfferOnlyFromThePeerAndOnlyWithSdp) {
  struct Case {
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {"null", "Connection error: No SDP in offer"},
      {R"({"sdp":5})", "Connection error: No SDP in offer"},
      {R"({"sdp":"v=0"})", "Network error: Invalid offer SDP: "},
  };
  std::unique_ptr<ConnectionManager> sharer = online(SHARER);
  // Differs from the sharer's ID by a trailing space only, so it must be rejected as not a peer
  // ID.
  std::unique_ptr<ConnectionManager> impostor = online("111-111-111 ");
  std::unique_ptr<ConnectionManager> other = online("333-333-333");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    log_.clear();
    std::unique_ptr<ConnectionManager> viewer = online(VIEWER);
    std::future<Result<void>> viewed =
        start(run_viewing_session(*viewer, SHARER, PASSWORD, viewing_));
    std::optional<signaling::SignalingMessage> request = receive(*sharer, "connect-request");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->from, VIEWER);
    // The viewer's request carries an empty object as payload.
    EXPECT_EQ(request->payload, json::Value(json::Object{}));

    send(*impostor, "offer", VIEWER, R"({"sdp":"from the impostor"})");
    ASSERT_TRUE(log_.wait_for(
        R"(Сообщение сигналинга отброшено: "from" не ID пира: "111-111-111 ")", EVENT_DEADLINE));
    send(*other, "offer", VIEWER, R"({"sdp":"from another peer"})");
    ASSERT_TRUE(log_.wait_for("Ждём offer от 111-111-111, пропускаем offer", EVENT_DEADLINE));
    // The expected sharer's offer is the one whose payload decides the outcome.
    send(*sharer, "offer", VIEWER, c.payload);
    ASSERT_EQ(viewed.wait_for(EVENT_DEADLINE), std::future_status::ready);
    EXPECT_THAT(text_of(viewed.get()), StartsWith(c.error));
    EXPECT_EQ(viewer->session, nullptr);
    EXPECT_EQ(udp_sockets(), 0);
  }
}

TEST_F(SessionFlowTest, ViewerGivesUpWhenNoChannelArrivesAfterItsAnswer) {
  std::unique_ptr<ConnectionManager> sharer = online(SHARER);
  std::unique_ptr<ConnectionManager> viewer = online(VIEWER);
  // A short channel timeout so the failure comes well within EVENT_DEADLINE.
  viewing_.data_channel_timeout = 300ms;
  std::future<Result<void>> viewed =
      start(run_viewing_session(*viewer, SHARER, PASSWORD, viewing_));
  ASSERT_TRUE(receive(*sharer, "connect-request").has_value());

  // A real offer whose side never applies the answer, so no channel can open.
  webrtc_peer::WebRtcPeer offerer =
      run(webrtc_peer::create_offerer_peer({}, sharing_.peer)).value();
  json::Object offer;
  offer.add("sdp", json::Value(run(webrtc_peer::create_offer(offerer)).value()));
  send(*sharer, "offer", VIEWER, json::Value(std::move(offer)));
  // Receiving the answer shows the viewer got past the offer step and now waits only for the
  // channel.
  std::optional<signaling::SignalingMessage> answer = receive(*sharer, "answer");
  ASSERT_TRUE(answer.has_value()) << "the answer goes out before the channel wait";
  ASSERT_EQ(viewed.wait_for(EVENT_DEADLINE), std::future_status::ready);
  EXPECT_EQ(text_of(viewed.get()), "Network error: Timeout waiting for data channel");
  EXPECT_EQ(viewer->session, nullptr);
  // Closing the stand-alone offerer releases its UDP sockets, which later tests count.
  run(webrtc_peer::close(offerer.peer_connection));
}

// The full set-up on both sides, a stream of frames, input back, and a second set-up on the same
// managers while the first session is still stored.
TEST_F(SessionFlowTest, SessionsStreamTakeInputAndGiveWayToTheNextOne) {
  std::unique_ptr<ConnectionManager> sharer = online(SHARER);
  std::unique_ptr<ConnectionManager> viewer = online(VIEWER);
  // The rate shows up in the capture log line below together with the capturer's 64x48 size.
  sharer->set_frame_rate(30);

  Devices first = prepare(*sharer);
  connect(*sharer, *viewer);
  // Checks that the authorization line comes before capture starts, and capture before streaming.
  EXPECT_THAT(logged("remote_desktop_core::connection",
                     {"Собеседник авторизован, включаем захват", "Захват 64x48 @ 30fps",
                      std::string("Streaming started to peer ") + VIEWER}),
              ElementsAre("Собеседник авторизован, включаем захват", "Захват 64x48 @ 30fps",
                          std::string("Streaming started to peer ") + VIEWER));
  EXPECT_THAT(
      logged("remote_desktop_core::connection",
             {std::string("Waiting for offer from ") + SHARER, "Received offer, creating answer",
              std::string("Answer sent to ") + SHARER, "Пароль отправлен, ждём ответа",
              "Доступ подтверждён", std::string("Connected to peer ") + SHARER}),
      ElementsAre(std::string("Waiting for offer from ") + SHARER,
                  "Received offer, creating answer", std::string("Answer sent to ") + SHARER,
                  "Пароль отправлен, ждём ответа", "Доступ подтверждён",
                  std::string("Connected to peer ") + SHARER));
  // After a successful set-up the sharer's devices have moved into the session, so the manager
  // fields are empty.
  EXPECT_EQ(sharer->capturer, nullptr);
  EXPECT_EQ(sharer->encoder, nullptr);
  EXPECT_EQ(sharer->injector, nullptr);
  ASSERT_NE(sharer->session, nullptr);
  ASSERT_NE(viewer->session, nullptr);
  std::optional<runtime::Receiver<encode::EncodedFrame>> frames;
  {
    // The lock is scoped so it is released before the viewer's record is locked.
    auto record = run(sharer->session->lock());
    // The sharer's session runs the sender and the capture pipeline and holds no video receiver.
    EXPECT_TRUE(record->sender_task.has_value());
    EXPECT_TRUE(record->pipeline_task.has_value());
    EXPECT_FALSE(record->video_rx.has_value());
  }
  {
    auto record = run(viewer->session->lock());
    EXPECT_FALSE(record->sender_task.has_value());
    EXPECT_FALSE(record->pipeline_task.has_value());
    // The receiver is taken out of the viewer's record, so the test, not a decoder, reads the
    // frames.
    frames = std::exchange(record->video_rx, std::nullopt);
  }
  ASSERT_TRUE(frames.has_value());

  // The scripted encoder's frames reach the viewer's queue in the order captured.
  auto take_two = [](runtime::Receiver<encode::EncodedFrame>& queue)
      -> asio::awaitable<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> stamps;
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    runtime::Deadline limit(executor, EVENT_DEADLINE);
    while (stamps.size() < 2) {
      std::stop_token token = limit.token();
      runtime::Recv<encode::EncodedFrame> next = co_await queue.recv(std::move(token));
      if (!next.ok())
        break;
      // Every frame carries the scripted encoder's same bytes; only the timestamp tells frames
      // apart.
      EXPECT_EQ(next.value().data, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x41}));
      stamps.push_back(next.value().timestamp);
    }
    co_return stamps;
  };
  const std::vector<std::uint64_t> stamps = run(take_two(*frames));
  ASSERT_EQ(stamps.size(), 2U);
  // Strictly rising timestamps show frames arrive in capture order.
  EXPECT_LT(stamps[0], stamps[1]);

  const input::InputEvent move = input::MouseMove{12, 34};
  // The input travels over the data channel and ends in the first session's recording injector.
  EXPECT_EQ(text_of(run(send_input_event(*viewer, move))), "success");
  ASSERT_TRUE(first.injector->wait_for_events(1, EVENT_DEADLINE));
  EXPECT_EQ(first.injector->events(), std::vector<input::InputEvent>{move});

  // The second set-up on both managers ends the stored sessions first.
  Devices second = prepare(*sharer);
  log_.clear();
  connect(*sharer, *viewer);
  // One disconnect line per manager: each set-up ended its stored session.
  EXPECT_EQ(log_.count("Session disconnected"), 2U);
  const std::string streaming = std::string("Streaming started to peer ") + VIEWER;
  const std::string connected = std::string("Connected to peer ") + SHARER;
  // On each side the disconnect must be logged before that side's new session line, so the old
  // session ended before the new one was stored.
  for (const std::string& stored : {streaming, connected}) {
    const std::vector<std::string> order =
        logged("remote_desktop_core::connection", {"Session disconnected", stored});
    EXPECT_EQ(order.front(), "Session disconnected") << stored;
  }
  // The first pipeline stops asynchronously, so its capturer's destruction is polled rather than
  // checked once.
  EXPECT_TRUE(eventually([&] { return first.capturer->destroyed.load(); }, EVENT_DEADLINE))
      << "the first session's pipeline still runs";
  EXPECT_FALSE(second.capturer->destroyed);

  // Ending both sessions must stop the second pipeline and clear the stored sessions.
  run(end_session(*sharer));
  run(end_session(*viewer));
  EXPECT_TRUE(eventually([&] { return second.capturer->destroyed.load(); }, EVENT_DEADLINE));
  EXPECT_EQ(sharer->session, nullptr);
  EXPECT_EQ(viewer->session, nullptr);
}

TEST_F(SessionFlowTest, SharerWithoutInjectorStillStreams) {
  std::unique_ptr<ConnectionManager> sharer = online(SHARER);
  std::unique_ptr<ConnectionManager> viewer = online(VIEWER);
  Devices devices = prepare(*sharer, /*with_injector=*/false);
  connect(*sharer, *viewer);
  // Streaming goes on without an injector; only a single warning is logged.
  EXPECT_EQ(log_.count("Инжектор не задан — удалённый ввод работать не будет"), 1U);
  // At least two encoded sources show frames still flow.
  EXPECT_TRUE(eventually([&] { return devices.encoder->sources().size() >= 2; }, EVENT_DEADLINE));
  // Sent, and dropped on the sharing side.
  EXPECT_EQ(text_of(run(send_input_event(*viewer, input::MouseMove{1, 2}))), "success");
  run(end_session(*sharer));
  run(end_session(*viewer));
}

// The viewer's wrong password is answered only after the gate's pause. A sharer whose verdict
// wait ends first fails and closes its connection, so the refusal never reaches the viewer,
// whose own wait ends as soon as the channel has closed.
TEST_F(SessionFlowTest, SharerThatGetsNoVerdictInTimeClosesItsConnection) {
  std::unique_ptr<ConnectionManager> sharer = online(SHARER);
  std::unique_ptr<ConnectionManager> viewer = online(VIEWER);
  Devices devices = prepare(*sharer);
  // The sharer's wait must outlast the channel's set-up (several hundred ms on a loaded machine)
  // and end long before the refusal's pause does.
  sharing_.auth_timeout = 5s;
  sharing_.auth_pause_unit = 10min;
  viewing_.auth_timeout = 60s;
  Result<void> shared;
  Result<void> viewed;
  // A wrong password makes the gate pause before refusing, so the sharer's verdict wait expires
  // first.
  connect(*sharer, *viewer, &shared, &viewed, "wrong password");
  EXPECT_EQ(text_of(shared), "Ошибка авторизации: Авторизация не завершилась вовремя");
  EXPECT_EQ(text_of(viewed), "Ошибка авторизации: Соединение закрыто до авторизации")
      << "the refusal went out on a connection that should be closed";
  EXPECT_EQ(devices.capturer->destroyed.load(), true);
  // No encoded sources means capture never ran without authorization.
  EXPECT_TRUE(devices.encoder->sources().empty()) << "frames were encoded without a password";
  // The injector was handed on even though authorization failed.
  EXPECT_EQ(sharer->injector, nullptr) << "the injector went to the handler";
  EXPECT_EQ(sharer->session, nullptr);
  EXPECT_EQ(viewer->session, nullptr);
}

// A cancel reaches a set-up in every wait for its peer, not only in the waits for a message: one
// fired while it gathers candidates, waits for the data channel or has not begun yet (its command
// waits for the manager) ends it at once, with nothing more sent.
TEST_F(SessionFlowTest, CancelEndsTheSetUpInWhicheverWaitItComes) {
  enum class At { before_start, gathering, channel_wait };
  struct Case {
    const char* name;
    At at;
  };
  for (const Case& c : {Case{"viewer, before it began", At::before_start},
                        Case{"sharer, gathering candidates", At::gathering},
                        Case{"viewer, waiting for the data channel", At::channel_wait}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ConnectionManager> sharer = online(SHARER);
    std::unique_ptr<ConnectionManager> viewer = online(VIEWER);
    Devices devices = prepare(*sharer);
    std::optional<webrtc_peer::WebRtcPeer> offerer;
    std::future<Result<void>> flow;
    // Only the gathering case cancels the sharer; the other two cancel the viewer.
    ConnectionManager& cancelled = c.at == At::gathering ? *sharer : *viewer;
    // In every case the SetupCancel is built from the manager's cancel before any notify is fired.
    SetupCancel cancel(*cancelled.cancel);
    switch (c.at) {
      case At::before_start:
        // Fired before the flow is even spawned; the set-up must still end as cancelled and send
        // nothing.
        cancelled.cancel->notify_waiters();
        flow = start(run_viewing_session(*viewer, SHARER, PASSWORD, viewing_, std::move(cancel)));
        break;
      case At::gathering:
        // A STUN server beyond the namespace's reach keeps gathering going for seconds.
        sharer->config.ice_servers = {{{"stun:10.255.255.1:3478"}, {}, {}}};
        // A gather timeout twice EVENT_DEADLINE means gathering cannot finish within the wait, so
        // only the cancel can end the flow in time.
        sharing_.peer.ice_gather_timeout = 2 * EVENT_DEADLINE;
        flow = start(run_sharing_session(*sharer, VIEWER, hash_, sharing_, std::move(cancel)));
        // A UDP socket shows the peer connection exists and gathering has begun.
        ASSERT_TRUE(eventually([] { return udp_sockets() > 0; }, EVENT_DEADLINE))
            << "no peer connection";
        cancelled.cancel->notify_waiters();
        break;
      case At::channel_wait: {
        // As with gathering, the channel wait outlasts EVENT_DEADLINE, so only the cancel can end
        // it in time.
        viewing_.data_channel_timeout = 2 * EVENT_DEADLINE;
        flow = start(run_viewing_session(*viewer, SHARER, PASSWORD, viewing_, std::move(cancel)));
        ASSERT_TRUE(receive(*sharer, "connect-request").has_value());
        // A real offer whose side never applies the answer, so no channel can open.
        offerer = run(webrtc_peer::create_offerer_peer({}, sharing_.peer)).value();
        json::Object offer;
        offer.add("sdp", json::Value(run(webrtc_peer::create_offer(*offerer)).value()));
        send(*sharer, "offer", VIEWER, json::Value(std::move(offer)));
        // Once the answer is out, the viewer is in its data channel wait.
        ASSERT_TRUE(receive(*sharer, "answer").has_value());
        cancelled.cancel->notify_waiters();
        break;
      }
    }
    ASSERT_EQ(flow.wait_for(EVENT_DEADLINE), std::future_status::ready)
        << "the cancel did not reach it";
    EXPECT_EQ(text_of(flow.get()), "Connection error: Подключение отменено");
    EXPECT_EQ(cancelled.session, nullptr);
    if (c.at == At::before_start) {
      // A short 300ms look: the request never reached the sharer.
      EXPECT_FALSE(run(next_message(sharer->signaling, "connect-request", 300ms)).has_value())
          << "a cancelled set-up sent its request";
    }
    if (c.at == At::gathering) {
      // The sharer's offer never went out, and its capturer was destroyed.
      EXPECT_FALSE(run(next_message(viewer->signaling, "offer", 300ms)).has_value())
          << "a cancelled set-up sent its offer";
      EXPECT_TRUE(devices.capturer->destroyed.load());
    }
    // Only the channel-wait case built a stand-alone offerer; it is closed so its sockets do not
    // count below.
    if (offerer)
      run(webrtc_peer::close(offerer->peer_connection));
    // Sockets close asynchronously, so the count is polled until it reaches zero.
    EXPECT_TRUE(eventually([] { return udp_sockets() == 0; }, EVENT_DEADLINE))
        << "a connection stays open";
  }
}

}  // namespace
}  // namespace remote_desktop_core::connection
