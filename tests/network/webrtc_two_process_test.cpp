// The wrapper across two processes: this test offers, webrtc_test_peer answers and echoes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"
#include "remote_desktop_core/network/webrtc_peer/peer_connection.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/network/control_socket.hpp"
#include "tests/network/webrtc_pair.hpp"

extern char** environ;

namespace remote_desktop_core::network::webrtc_peer {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Bytes = std::vector<std::uint8_t>;

std::string contents(std::FILE* file) {
  std::string text;
  std::fflush(file);
  std::rewind(file);
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    text.push_back(static_cast<char>(c));
  }
  return text;
}

// webrtc_test_peer with its control socket on descriptor 3 and its output in files. Its
// environment is ours without GST_DEBUG, as a user's would be.
class ChildPeer {
 public:
  explicit ChildPeer(std::vector<std::string> args) : out_(std::tmpfile()), err_(std::tmpfile()) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    control_ = ends[0];
    // Above every descriptor the child is given, so that no dup2 overwrites a source.
    const int peer_end = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(out_), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(err_), STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, peer_end, 3);
    args.insert(args.begin(), WEBRTC_TEST_PEER_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::strncmp(*variable, "GST_DEBUG=", 10) != 0) {
        envp.push_back(*variable);
      }
    }
    envp.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, WEBRTC_TEST_PEER_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(peer_end);
    if (spawned != 0) {
      throw std::runtime_error("cannot start webrtc_test_peer");
    }
  }
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;
  ~ChildPeer() {
    finish();
    std::fclose(out_);
    std::fclose(err_);
  }

  void send(const std::string& message) {
    remote_desktop_core::testing::write_message(control_, message);
  }
  std::string next() {
    return remote_desktop_core::testing::read_message(control_).value_or("(control socket closed)");
  }

  // Closes the control socket, which ends the peer, and waits for its exit status.
  int finish() {
    if (control_ >= 0) {
      ::close(control_);
      control_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }
  std::string out() { return contents(out_); }
  std::string err() { return contents(err_); }

 private:
  std::FILE* out_;
  std::FILE* err_;
  int control_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
};

class WebRtcTwoProcessTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime_.block_on(std::move(body));
  }

  // Offers to the child and applies its answer; the channel opens in the background.
  WebRtcPeer offer_to(ChildPeer& child) {
    WebRtcPeer offerer = value_or_throw(run(create_offerer_peer({}, loopback())), "offerer");
    child.send(value_or_throw(run(create_offer(offerer)), "offer"));
    check(run(set_remote_answer(offerer, child.next())), "answer");
    return offerer;
  }

  runtime::Runtime runtime_{2, 2};
};

asio::awaitable<std::vector<Bytes>> receive(Recorder& recorder, std::size_t count) {
  std::vector<Bytes> got;
  while (got.size() < count) {
    runtime::Recv<Bytes> next = co_await recorder.next();
    if (!next.ok()) {
      break;
    }
    got.push_back(next.take());
  }
  co_return got;
}

TEST_F(WebRtcTwoProcessTest, PeersInTwoProcessesExchangeMessagesWithinTheLimits) {
  const std::vector<Bytes> echoed = {pattern(1, 1), pattern(1000, 2), pattern(65535, 3),
                                     pattern(1, 4)};
  const std::vector<Bytes> after_refusal = {pattern(2, 5)};
  const std::vector<Bytes> on_session_channel = {pattern(3, 6)};
  ChildPeer child({});
  WebRtcPeer offerer = offer_to(child);
  EXPECT_EQ(child.next(), "channel: remote-desktop");
  EXPECT_TRUE(run(wait_state(*offerer.data_channel, ChannelState::open)));
  Recorder echoes;
  set_message_handler(offerer.data_channel, echoes.handler());

  for (const Bytes& message : echoed) {
    EXPECT_FALSE(send_binary(offerer.data_channel, message).has_error());
  }
  EXPECT_EQ(run(receive(echoes, echoed.size())), echoed);

  // Refused here; the channel goes on.
  EXPECT_TRUE(send_binary(offerer.data_channel, pattern(65537, 7)).has_error());
  EXPECT_FALSE(send_binary(offerer.data_channel, after_refusal[0]).has_error());
  EXPECT_EQ(run(receive(echoes, 1)), after_refusal);

  // The peer keeps its first channel: what comes on a second one is not echoed.
  std::shared_ptr<DataChannel> second =
      value_or_throw(offerer.peer_connection->create_data_channel("second"), "second");
  EXPECT_TRUE(run(wait_state(*second, ChannelState::open)));
  EXPECT_FALSE(send_binary(second, pattern(4, 8)).has_error());
  EXPECT_FALSE(send_binary(offerer.data_channel, on_session_channel[0]).has_error());
  EXPECT_EQ(run(receive(echoes, 1)), on_session_channel);

  // 65,536 bytes leave here but end the channel at the peer.
  EXPECT_FALSE(send_binary(offerer.data_channel, pattern(65536, 9)).has_error());
  EXPECT_EQ(child.next(), "closed");
  EXPECT_EQ(run(echoes.next()).status(), runtime::WaitStatus::closed);

  run(close(offerer.peer_connection));
  EXPECT_EQ(child.finish(), 0);
  const std::string out = child.out();
  EXPECT_NE(out.find("Received data channel: remote-desktop"), std::string::npos) << out;
  EXPECT_NE(out.find("Received data channel: second"), std::string::npos) << out;
  // GStreamer's own log stays off when nobody asked for it.
  EXPECT_EQ(child.err(), "");
}

TEST_F(WebRtcTwoProcessTest, PeerThatGetsNoChannelTimesOut) {
  ChildPeer child({"--channel-timeout-ms", "300"});
  WebRtcPeer offerer = value_or_throw(run(create_offerer_peer({}, loopback())), "offerer");
  child.send(value_or_throw(run(create_offer(offerer)), "offer"));
  child.next();  // the answer, never applied
  EXPECT_EQ(child.next(), "error: Network error: Timeout waiting for data channel");
  EXPECT_EQ(child.finish(), 1);
  EXPECT_EQ(child.err(), "");
  run(close(offerer.peer_connection));
}

}  // namespace
}  // namespace remote_desktop_core::network::webrtc_peer
