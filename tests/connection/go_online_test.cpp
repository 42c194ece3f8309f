/*
 * Tests for connect_signaling, the step that takes an instance online on a signaling server and
 * may then adopt an ICE server list the server sends. Each fixture run gets a fresh scripted
 * SignalingServer, a log capture and a runtime. Each test prepares a ConnectionManager whose ICE
 * list is `before_`, scripts what the server sends after registration, runs the step to completion
 * and checks the result, the logged ice-config lines, the resulting ICE list and the signaling
 * client the manager ends with. One test instead spawns the stand-alone server binary, and others
 * drop connections or refuse them.
 */
#include "remote_desktop_core/connection/go_online.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/signaling/signaling_waits.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/signaling_server.hpp"

namespace remote_desktop_core::connection {
namespace {

using namespace std::chrono_literals;
using network::IceServer;
using network::signaling::SignalingClient;
using remote_desktop_tests::EVENT_DEADLINE;
using remote_desktop_tests::SignalingServer;

// Id registered by every step here; the signed-message cases address it in their "to" field.
constexpr std::string_view OWN_ID = "123-456-789";

// Log prefixes the step writes about ice-config; ADOPTED and BROKEN are followed by a count or a
// cause, so matching is by prefix.
constexpr std::string_view ADOPTED = "ICE-конфиг от сигналинга: ";
constexpr std::string_view UNREADABLE =
    "ice-config пришёл нечитаемым, остаёмся на настройках окружения";
constexpr std::string_view SILENT = "Сигналинг не прислал ice-config, берём настройки из окружения";
constexpr std::string_view BROKEN = "Сигналинг оборвался до ice-config: ";

// The step's own lines about "ice-config", as "target: message".
std::vector<std::string> ice_config_lines(const log::CaptureSink& sink) {
  // Lines keep the sink's order, so a test's expected vector also checks order and that nothing is
  // logged twice.
  std::vector<std::string> lines;
  for (const log::CapturedLine& line : sink.lines()) {
    for (std::string_view text : {ADOPTED, UNREADABLE, SILENT, BROKEN}) {
      if (line.message.starts_with(text))
        lines.push_back(line.target + ": " + line.message);
    }
  }
  return lines;
}

// Expected line for a message logged under the connection target; on_signaling does the same for
// the signaling target.
std::string on_connection(std::string_view message) {
  return "remote_desktop_core::connection: " + std::string(message);
}
std::string on_signaling(std::string_view message) {
  return "remote_desktop_core::network::signaling: " + std::string(message);
}

// Every other option keeps its default, so only the ice-config wait differs between cases.
GoOnlineOptions with_limit(std::chrono::steady_clock::duration limit) {
  GoOnlineOptions options;
  options.ice_config_timeout = limit;
  return options;
}

// Comparing this text with "success" makes a failing EXPECT_EQ print the error itself instead of a
// bare boolean.
std::string failure_text(const Result<void>& result) {
  return result.has_error() ? result.error().text() : "success";
}

// The stand-alone signaling-test-server as the README starts it, on a port of its choosing, until
// the object goes.
class StandAloneServer {
 public:
  // Spawns the server with only its stdout redirected into a pipe, then reads its first line to
  // learn the port it bound.
  StandAloneServer() {
    int out[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the child; the dup2 to STDOUT_FILENO gives
    // the child a descriptor without that flag.
    if (pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Port 0 lets the system choose a free port, so parallel runs do not collide.
    std::vector<std::string> args = {SIGNALING_TEST_SERVER_PATH, "--listen", "127.0.0.1:0"};
    const std::vector<char*> argv = remote_desktop_tests::exec_pointers(args);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = fdopen(out[0], "r");
    if (spawned != 0 || output_ == nullptr)
      throw std::runtime_error("signaling-test-server did not start");
    // "listening on ws://127.0.0.1:PORT/"
    char line[256] = {};
    if (std::fgets(line, sizeof line, output_) == nullptr)
      throw std::runtime_error("signaling-test-server said nothing");
    const std::string text(line);
    url_ = text.substr(text.rfind(' ') + 1);
    url_ = url_.substr(0, url_.find_last_not_of("/\n") + 1);
  }
  // SIGTERM then waitpid reaps the child so no server outlives the test, and fclose releases the
  // read end.
  ~StandAloneServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::fclose(output_);
  }
  // Copies are deleted because two owners would signal and reap the same pid and close the same
  // stream twice.
  StandAloneServer(const StandAloneServer&) = delete;
  StandAloneServer& operator=(const StandAloneServer&) = delete;

  // "ws://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const { return url_ + std::string(path); }

 private:
  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;
  std::string url_;
};

// Members are constructed in declaration order, so sink_ exists before the runtime and server
// start and is destroyed after them.
class GoOnlineTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> body) {
    // Blocks the test thread until the coroutine finishes on the runtime and returns its value.
    return runtime_.block_on(std::move(body));
  }

  Result<void> go_online(ConnectionManager& manager, GoOnlineOptions options = {}) {
    return run(connect_signaling(std::string(OWN_ID), manager, options));
  }

  // What the server's manager holds before the step; a readable list replaces it whole.
  ConnectionManager make_manager() {
    // Points the manager at the fixture's server on the path every test here uses.
    ConnectionManager manager = create_connection_manager(server_.url("/vantu/ws"));
    set_ice_servers(manager.config, before_);
    return manager;
  }

  // The single STUN entry stands for settings taken from the environment; a case that keeps this
  // list did not adopt anything.
  const std::vector<IceServer> before_ = {{{"stun:env.test:3478"}, std::nullopt, std::nullopt}};
  log::CaptureSink sink_;
  runtime::Runtime runtime_{2, 2};
  SignalingServer server_;
};

TEST_F(GoOnlineTest, IceConfigAfterRegistrationDecidesTheIceList) {
  const std::vector<IceServer> two = {{{"stun:s.test:3478"}, std::nullopt, std::nullopt},
                                      {{"turn:r.test:3478?transport=tcp"}, "alice", "pw"}};
  // Each case pairs the messages the server sends after registration with the lines and ICE list
  // the step must leave.
  struct Case {
    const char* what;
    std::vector<std::string> after_register;
    std::vector<std::string> lines;
    std::vector<IceServer> ice_servers;
  };
  // Cases without a payload or with a null payload log nothing and keep the list; a payload that
  // is present but malformed logs UNREADABLE. One bad entry rejects the whole list.
  const Case cases[] = {
      {"two readable entries",
       {SignalingServer::ice_config_message(
           R"({"iceServers":[{"urls":["stun:s.test:3478"]},)"
           R"({"urls":["turn:r.test:3478?transport=tcp"],"username":"alice","credential":"pw"}]})")},
       {on_connection("ICE-конфиг от сигналинга: 2 серверов")},
       two},
      {"no payload", {R"({"type":"ice-config"})"}, {}, before_},
      {"null payload", {SignalingServer::ice_config_message("null")}, {}, before_},
      {"payload without iceServers",
       {SignalingServer::ice_config_message(R"({"servers":[]})")},
       {on_connection(UNREADABLE)},
       before_},
      {"empty list",
       {SignalingServer::ice_config_message(R"({"iceServers":[]})")},
       {on_connection(UNREADABLE)},
       before_},
      {"one entry without urls",
       {SignalingServer::ice_config_message(
           R"({"iceServers":[{"urls":["stun:s.test:1"]},{"username":"u"}]})")},
       {on_connection(UNREADABLE)},
       before_},
      // A refusal ends the wait at once; a list sent after it is not taken.
      {"refusal first",
       {SignalingServer::error_message("занято"),
        SignalingServer::ice_config_message(R"({"iceServers":[{"urls":["stun:late:1"]}]})")},
       {on_signaling(
           "Сигналинг оборвался до ice-config: Network error: Сигналинг отказал: занято")},
       before_},
      // What a server adds is not looked at: its "from", keys of its own whatever their
      // numbers, an entry's unknown keys.
      {"signed by the server, numbers beyond a double beside the list",
       {R"({"type":"ice-config","from":"server","to":"123-456-789","payload":)"
        R"({"n":1e400,"iceServers":[{"urls":["stun:s.test:3478"],"note":-1e999}]}})"},
       {on_connection("ICE-конфиг от сигналинга: 1 серверов")},
       {{{"stun:s.test:3478"}, std::nullopt, std::nullopt}}},
      {"a refusal signed by the server",
       {R"({"type":"error","from":"server","to":null,"payload":{"code":1e400,"reason":"занято"}})"},
       {on_signaling(
           "Сигналинг оборвался до ice-config: Network error: Сигналинг отказал: занято")},
       before_},
      // Messages of other types are dropped by the wait.
      {"other messages first",
       {R"({"type":"connect-request","from":"987-654-321","to":"123-456-789","payload":{}})",
        R"({"type":"offer","from":"987-654-321","to":"123-456-789","payload":{"sdp":"v=0"}})",
        SignalingServer::ice_config_message(R"({"iceServers":[[["stun:x:1"]]]})")},
       {on_connection("ICE-конфиг от сигналинга: 1 серверов")},
       {{{"stun:x:1"}, std::nullopt, std::nullopt}}},
  };
  // Each case reuses the same server and sink, so the sink is cleared and the script replaced
  // before a fresh manager is made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink_.clear();
    server_.set_after_register(c.after_register);
    ConnectionManager manager = make_manager();

    // A long limit: none of these may wait it out.
    EXPECT_EQ(failure_text(go_online(manager, with_limit(30s))), "success");

    EXPECT_EQ(ice_config_lines(sink_), c.lines);
    EXPECT_EQ(manager.config.ice_servers, c.ice_servers);
    // Every case, a refusal included, still counts as online: the client is installed, registered
    // under OWN_ID and reports itself online.
    ASSERT_NE(manager.signaling, nullptr);
    EXPECT_EQ(manager.signaling->own_id(), std::optional<std::string>(OWN_ID));
    EXPECT_TRUE(manager.signaling->subscribe_online_status().borrow());
  }
}

// Two instances on one machine, as the README connects them: the stand-alone server answers every
// registration so that the step neither waits for a list nor reports one as unreadable, and the
// instance keeps its own ICE servers. The limit is the long deadline: only a server that sends
// nothing waits it out.
TEST_F(GoOnlineTest, StandAloneTestServerEndsTheWaitAtOnceAndLeavesTheList) {
  // The test uses its own server and manager, so the fixture's server receives no connection from
  // it.
  StandAloneServer stand_alone;
  ConnectionManager manager = create_connection_manager(stand_alone.url("/vantu/ws"));
  set_ice_servers(manager.config, before_);
  EXPECT_EQ(failure_text(go_online(manager, with_limit(EVENT_DEADLINE))), "success");
  // An empty vector means the stand-alone server sent neither a list nor anything the step reports
  // as unreadable.
  EXPECT_EQ(ice_config_lines(sink_), std::vector<std::string>{});
  EXPECT_EQ(manager.config.ice_servers, before_);
  ASSERT_NE(manager.signaling, nullptr);
  EXPECT_TRUE(manager.signaling->subscribe_online_status().borrow());
}

TEST_F(GoOnlineTest, SilentServerLeavesTheListAfterTheTimeLimit) {
  // With no script set, the server sends nothing after registration, so the wait runs for the full
  // 200 ms.
  ConnectionManager manager = make_manager();
  EXPECT_EQ(failure_text(go_online(manager, with_limit(200ms))), "success");
  EXPECT_EQ(ice_config_lines(sink_), std::vector<std::string>{on_signaling(SILENT)});
  EXPECT_EQ(manager.config.ice_servers, before_);
  ASSERT_NE(manager.signaling, nullptr);
  // The step still registered before giving up on the list, and the fallback did not undo that.
  EXPECT_EQ(server_.connections().at(0).registered_id, std::optional<std::string>(OWN_ID));
}

TEST_F(GoOnlineTest, MessagesDroppedByTheWaitAreNotSeenByALaterWait) {
  // The connect-request comes before the list; the wait must consume and discard it, not keep it
  // for later readers.
  server_.set_after_register(
      {R"({"type":"connect-request","from":"987-654-321","to":"123-456-789","payload":{}})",
       SignalingServer::ice_config_message(R"({"iceServers":[{"urls":["stun:x:1"]}]})")});
  ConnectionManager manager = make_manager();
  ASSERT_EQ(failure_text(go_online(manager)), "success");

  // A marker sent after the step must be the next message received, which proves the
  // connect-request was not queued.
  server_.send_text(1, R"({"type":"marker"})");
  auto next = run([&]() -> asio::awaitable<network::signaling::StoppableResult> {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The deadline's stop token bounds the receive, so a missing marker fails the test instead of
    // hanging it.
    runtime::Deadline limit(executor, EVENT_DEADLINE);
    std::stop_token token = limit.token();
    co_return co_await network::signaling::signaling_recv(*manager.signaling, std::move(token));
  }());
  // Both the outer optional and the inner result must hold a value before the message type is
  // read.
  ASSERT_TRUE(next.has_value() && !next->has_error());
  EXPECT_EQ((*next)->type, "marker");
}

TEST_F(GoOnlineTest, ListOnAReRegisteredConnectionWithinTheLimitIsAdopted) {
  // The script runs after every registration; the first connection is closed before it sends.
  server_.set_after_register(
      {SignalingServer::ice_config_message(R"({"iceServers":[{"urls":["stun:again:1"]}]})")}, 1s);
  // With the list delayed 1 s and the first connection dropped sooner, only the reconnected
  // connection can deliver it.
  ConnectionManager manager = make_manager();
  auto body = [&]() -> asio::awaitable<Result<void>> {
    std::string own_id(OWN_ID);
    // A 50 ms backoff makes the reconnect happen well within the EVENT_DEADLINE wait for the list.
    GoOnlineOptions options{.ice_config_timeout = EVENT_DEADLINE, .backoff = {50ms, 50ms}};
    co_return co_await connect_signaling(std::move(own_id), manager, std::move(options));
  };
  std::optional<Result<void>> outcome;
  // The spawned task yields no value, so the coroutine stores its result in `outcome` for the
  // checks after join_for.
  auto wrapped = [&]() -> asio::awaitable<void> { outcome = co_await body(); };
  runtime::Task step = runtime_.spawn(wrapped());
  std::optional<int> first = server_.wait_for_registration(1, EVENT_DEADLINE);
  ASSERT_TRUE(first);
  server_.drop(*first);

  ASSERT_TRUE(step.join_for(EVENT_DEADLINE));
  EXPECT_EQ(failure_text(*outcome), "success");
  // With a zero timeout this only checks that a second registration has already happened.
  EXPECT_TRUE(server_.wait_for_registration(2, 0ms));
  EXPECT_EQ(manager.config.ice_servers,
            (std::vector<IceServer>{{{"stun:again:1"}, std::nullopt, std::nullopt}}));
  EXPECT_EQ(ice_config_lines(sink_),
            std::vector<std::string>{on_connection("ICE-конфиг от сигналинга: 1 серверов")});
}

TEST_F(GoOnlineTest, UnreachableServerFailsAndLeavesTheManagerAsItWas) {
  ConnectionManager manager = make_manager();
  // The previous client targets port 9, where nothing is expected to listen; it only gives the
  // test a pointer to compare.
  auto previous = std::make_shared<SignalingClient>("ws://127.0.0.1:9/");
  manager.signaling = previous;
  // With the server refusing connections, the step must fail with a Network error before any
  // registration.
  server_.set_accepting(false);

  Result<void> result = go_online(manager);
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().kind(), error::ErrorKind::Network);
  EXPECT_TRUE(result.error().detail().starts_with("WebSocket connection failed: "))
      << result.error().text();
  // On failure, the manager keeps its old client and ICE list, and no ice-config line is logged.
  EXPECT_EQ(manager.signaling, previous);
  EXPECT_EQ(manager.config.ice_servers, before_);
  EXPECT_TRUE(ice_config_lines(sink_).empty());
}

TEST_F(GoOnlineTest, ANewStepReplacesTheClientButAHeldOldOneStaysConnected) {
  // A payload-less ice-config ends each wait at once without changing the list.
  server_.set_after_register({R"({"type":"ice-config"})"});
  ConnectionManager manager = make_manager();
  ASSERT_EQ(failure_text(go_online(manager)), "success");
  // The listening task keeps its own handle to the first client.
  std::shared_ptr<SignalingClient> kept = manager.signaling;

  ASSERT_EQ(failure_text(go_online(manager)), "success");
  // The second step installs a new client, while the copy in `kept` keeps the first one alive.
  EXPECT_NE(manager.signaling, kept);
  ASSERT_TRUE(server_.wait_for_registration(2, EVENT_DEADLINE));
  const auto connections = server_.connections();
  ASSERT_EQ(connections.size(), 2u);
  // Both connections stay open: replacing the manager's pointer does not close a client that
  // something else still holds.
  EXPECT_TRUE(connections[0].open);
  EXPECT_TRUE(connections[1].open);
  EXPECT_TRUE(kept->subscribe_online_status().borrow());

  // Released by everyone, the old client goes and closes its connection.
  kept.reset();
  // Once the last reference is released, the first client's connection closes, while the second
  // stays open.
  EXPECT_TRUE(server_.wait_for_closed(connections[0].id, EVENT_DEADLINE));
  EXPECT_TRUE(server_.connection(connections[1].id)->open);
}

}  // namespace
}  // namespace remote_desktop_core::connection
