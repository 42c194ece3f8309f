#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/webrtc_peer/data_channel.hpp"
#include "remote_desktop_core/network/webrtc_peer/peer_connection.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtcbin.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "remote_desktop_core/runtime/time.hpp"
#include "tests/network/webrtc_fixture.hpp"
#include "tests/network/webrtc_pair.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/stun_server.hpp"

namespace remote_desktop_core::network::webrtc_peer {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using namespace testing;
using Bytes = std::vector<std::uint8_t>;
using error::Result;

constexpr std::string_view TARGET = "remote_desktop_core::network::webrtc_peer";

using WebRtcPeerTest = WebRtcTest;

std::string failure_text(const error::Result<void>& result) {
  return result.has_error() ? result.error().text() : "success";
}

TEST_F(WebRtcPeerTest, PeersConnectAndExchangeMessagesInOrderBothWays) {
  const std::vector<Bytes> messages = {pattern(1, 1), pattern(1000, 2), pattern(65535, 3),
                                       pattern(1, 4)};
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect_pair();
    // Non-trickle: each side's one SDP carries its loopback candidates.
    EXPECT_NE(pair.offer_sdp.find("a=candidate:"), std::string::npos);
    EXPECT_NE(pair.offer_sdp.find(" 127.0.0.1 "), std::string::npos);
    EXPECT_NE(pair.answer_sdp.find("a=candidate:"), std::string::npos);
    // Both advertise the largest message they read (RFC 8841) in the data channel's section,
    // and neither offers trickle ICE, which they do not do.
    for (const std::string& sdp : {pair.offer_sdp, pair.answer_sdp}) {
      const std::size_t section = sdp.find("m=application ");
      EXPECT_NE(section, std::string::npos);
      EXPECT_NE(sdp.find("\r\na=max-message-size:65535\r\n", section), std::string::npos) << sdp;
      EXPECT_EQ(sdp.find("trickle"), std::string::npos) << sdp;
    }
    EXPECT_EQ(pair.offerer.data_channel->label(), "remote-desktop");
    EXPECT_EQ(pair.answerer.data_channel->label(), "remote-desktop");

    Recorder at_answerer;
    Recorder at_offerer;
    set_message_handler(pair.answerer.data_channel, at_answerer.handler());
    set_message_handler(pair.offerer.data_channel, at_offerer.handler());
    for (const Bytes& message : messages) {
      EXPECT_FALSE(send_binary(pair.offerer.data_channel, message).has_error());
      EXPECT_FALSE(send_binary(pair.answerer.data_channel, message).has_error());
    }
    const std::size_t count = messages.size();
    const std::vector<Bytes> at_answerer_got = co_await at_answerer.take(count);
    EXPECT_EQ(at_answerer_got, messages);
    const std::vector<Bytes> at_offerer_got = co_await at_offerer.take(count);
    EXPECT_EQ(at_offerer_got, messages);
    co_await close_pair(pair);
  }());
  EXPECT_EQ(sink_.count("WebRTC data channel created: remote-desktop"), 1u);
  EXPECT_EQ(sink_.count("Remote answer установлен"), 1u);
  EXPECT_EQ(sink_.count("Received data channel: remote-desktop"), 1u);
  for (const log::CapturedLine& line : sink_.lines()) {
    if (line.target.starts_with("remote_desktop_core::network")) {
      EXPECT_EQ(line.target, TARGET);
    }
  }
}

struct SizeCase {
  const char* name;
  std::size_t size;
  bool ignoring;  // the sender ignores the advertised size: it takes 65,536 bytes for it
  bool refused;   // by the sending side
  bool closes;    // the channel at the receiving side
};

class WebRtcSizeTest : public WebRtcPeerTest, public ::testing::WithParamInterface<SizeCase> {};

// Each side advertises the 65,535 bytes it reads, and a sender that honours it refuses anything
// longer, which changes nothing. A peer that ignores it may send 65,536 bytes; the receiver
// cannot take them, ends the channel, and nothing after them is delivered.
TEST_P(WebRtcSizeTest, MessageSizeLimits) {
  const SizeCase& c = GetParam();
  const Bytes before = pattern(10, 1);
  const Bytes message = pattern(c.size, 3);
  const Bytes after = pattern(20, 2);
  std::vector<Bytes> delivered = {before};
  if (!c.refused && !c.closes) {
    delivered.push_back(message);
  }
  if (!c.closes) {
    delivered.push_back(after);
  }
  run([&]() -> asio::awaitable<void> {
    // One co_await per statement (runtime/coroutines.md).
    Pair pair;
    if (c.ignoring) {
      pair = co_await connect_pair_to_size_ignoring_offerer();
    } else {
      pair = co_await connect_pair();
    }
    Recorder at_answerer;
    Recorder at_offerer;
    set_message_handler(pair.answerer.data_channel, at_answerer.handler());
    set_message_handler(pair.offerer.data_channel, at_offerer.handler());
    EXPECT_FALSE(send_binary(pair.offerer.data_channel, before).has_error());
    EXPECT_EQ(failure_text(send_binary(pair.offerer.data_channel, message)),
              c.refused ? fmt::format("Network error: message of {} bytes is longer than the "
                                      "{} bytes a message may have",
                                      c.size, c.ignoring ? 65536 : 65535)
                        : "success");
    if (c.closes) {
      // The sender learns of the close from the peer; wait for it before sending on.
      const bool closed = co_await wait_state(*pair.offerer.data_channel, ChannelState::closed);
      EXPECT_TRUE(closed);
    }
    EXPECT_EQ(failure_text(send_binary(pair.offerer.data_channel, after)),
              c.closes ? "Network error: channel is not open" : "success");

    const std::size_t count = delivered.size();
    const std::vector<Bytes> at_answerer_got = co_await at_answerer.take(count);
    EXPECT_EQ(at_answerer_got, delivered);
    // Closed: both sides' deliveries have ended and released their handlers.
    const std::chrono::milliseconds wait = c.closes ? EVENT_DEADLINE : 100ms;
    const runtime::WaitStatus ended =
        c.closes ? runtime::WaitStatus::closed : runtime::WaitStatus::stopped;
    const runtime::Recv<Bytes> at_answerer_last = co_await at_answerer.next(wait);
    EXPECT_EQ(at_answerer_last.status(), ended);
    const runtime::Recv<Bytes> at_offerer_last = co_await at_offerer.next(wait);
    EXPECT_EQ(at_offerer_last.status(), ended);
    co_await close_pair(pair);
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WebRtcSizeTest,
    ::testing::Values(SizeCase{"Largest", 65535, false, false, false},
                      SizeCase{"OneMoreThanAdvertised", 65536, false, true, false},
                      SizeCase{"FarTooLong", 300000, false, true, false},
                      SizeCase{"OneMoreFromAPeerThatIgnoresTheSize", 65536, true, false, true},
                      SizeCase{"TooLongEvenForIt", 65537, true, true, false}),
    [](const ::testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.name); });

// A peer that reads less than we do is sent no more than it advertises.
TEST_F(WebRtcPeerTest, PeersSmallerMessageSizeIsHonoured) {
  const SdpEdit smaller = [](std::string answer) {
    const std::string ours = "a=max-message-size:65535";
    return answer.replace(answer.find(ours), ours.size(), "a=max-message-size:1000");
  };
  run([&]() -> asio::awaitable<void> {
    std::vector<IceServer> no_servers;
    PeerOptions options = loopback();
    Pair pair = co_await connect_pair(std::move(no_servers), std::move(options), smaller);
    Recorder at_answerer;
    set_message_handler(pair.answerer.data_channel, at_answerer.handler());
    EXPECT_EQ(failure_text(send_binary(pair.offerer.data_channel, pattern(1001, 1))),
              "Network error: message of 1001 bytes is longer than the 1000 bytes a message may "
              "have");
    EXPECT_FALSE(send_binary(pair.offerer.data_channel, pattern(1000, 2)).has_error());
    const std::vector<Bytes> delivered = {pattern(1000, 2)};
    const std::vector<Bytes> at_answerer_got = co_await at_answerer.take(1);
    EXPECT_EQ(at_answerer_got, delivered);
    // The other way the answerer's own size holds.
    EXPECT_FALSE(send_binary(pair.answerer.data_channel, pattern(65535, 3)).has_error());
    co_await close_pair(pair);
  }());
}

// The certificates of a connection's DTLS transport in PEM: its own, and the peer's as the
// handshake presented it.
struct DtlsCertificates {
  std::string local;
  std::string remote;
};
DtlsCertificates dtls_certificates(const PeerConnection& connection) {
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(connection.webrtcbin(), "sctp-transport", &sctp, nullptr);
  GstPtr<GstWebRTCSCTPTransport> sctp_owner(sctp);
  GstWebRTCDTLSTransport* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  GstPtr<GstWebRTCDTLSTransport> dtls_owner(dtls);
  gchar* local = nullptr;
  gchar* remote = nullptr;
  g_object_get(dtls, "certificate", &local, "remote-certificate", &remote, nullptr);
  GCharPtr local_owner(local), remote_owner(remote);
  return {local ? local : "", remote ? remote : ""};
}

struct Certificate {
  std::string key;          // "EC prime256v1", "RSA 2048", ...
  std::string fingerprint;  // SHA-256 of the DER form, as an SDP's a=fingerprint writes it
};
Certificate read_certificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x509)
    return {};
  Certificate out;
  EVP_PKEY* key = X509_get0_pubkey(x509.get());
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    char group[64] = "";
    EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
    out.key = std::string("EC ") + group;
  } else {
    out.key = fmt::format("{} {}", OBJ_nid2sn(EVP_PKEY_get_base_id(key)), EVP_PKEY_get_bits(key));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(x509.get(), EVP_sha256(), digest, &length);
  for (unsigned int i = 0; i < length; ++i)
    out.fingerprint += fmt::format("{}{:02X}", i == 0 ? "" : ":", digest[i]);
  return out;
}

// Every connection makes a certificate of its own with an ECDSA P-256 key, as standard stacks
// do; the SDP's fingerprint is that certificate's, and the handshake presents it.
TEST_F(WebRtcPeerTest, EachConnectionHasAFreshEcdsaP256Certificate) {
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect_pair();
    const DtlsCertificates offerer = dtls_certificates(*pair.offerer.peer_connection);
    const DtlsCertificates answerer = dtls_certificates(*pair.answerer.peer_connection);
    const Certificate offerers = read_certificate(offerer.local);
    const Certificate answerers = read_certificate(answerer.local);
    EXPECT_EQ(offerers.key, "EC prime256v1");
    EXPECT_EQ(answerers.key, "EC prime256v1");
    EXPECT_NE(offerers.fingerprint, answerers.fingerprint);
    EXPECT_NE(pair.offer_sdp.find("a=fingerprint:sha-256 " + offerers.fingerprint + "\r\n"),
              std::string::npos);
    EXPECT_NE(pair.answer_sdp.find("a=fingerprint:sha-256 " + answerers.fingerprint + "\r\n"),
              std::string::npos);
    EXPECT_EQ(read_certificate(offerer.remote).fingerprint, answerers.fingerprint);
    EXPECT_EQ(read_certificate(answerer.remote).fingerprint, offerers.fingerprint);
    co_await close_pair(pair);
  }());
}

TEST_F(WebRtcPeerTest, SendBeforeTheChannelOpensFailsAtOnce) {
  run([&]() -> asio::awaitable<void> {
    const std::vector<IceServer> no_servers;
    const PeerOptions options = loopback();
    Result<WebRtcPeer> created = co_await create_offerer_peer(no_servers, options);
    WebRtcPeer peer = value_or_throw(std::move(created), "offerer");
    EXPECT_EQ(failure_text(send_frame(peer, pattern(100, 1))),
              "Network error: Failed to send frame: channel is not open");
    EXPECT_EQ(failure_text(send_auth_request(peer, "secret")),
              "Network error: Не удалось отправить пароль: channel is not open");
  }());
}

// The password goes as one kind-3 message: the kind byte, then the text's UTF-8 bytes.
TEST_F(WebRtcPeerTest, AuthRequestAndFrameArriveAsSent) {
  const std::string password = "пароль 1";
  Bytes expected{3};
  expected.insert(expected.end(), password.begin(), password.end());
  const std::vector<Bytes> requests = {expected, Bytes{3}};
  const std::vector<Bytes> frames = {pattern(65535, 9)};
  run([&]() -> asio::awaitable<void> {
    Pair pair = co_await connect_pair();
    Recorder at_offerer;
    Recorder at_answerer;
    set_message_handler(pair.offerer.data_channel, at_offerer.handler());
    set_message_handler(pair.answerer.data_channel, at_answerer.handler());
    EXPECT_FALSE(send_auth_request(pair.answerer, password).has_error());
    EXPECT_FALSE(send_auth_request(pair.answerer, std::string_view{}).has_error());
    const std::vector<Bytes> at_offerer_got = co_await at_offerer.take(2);
    EXPECT_EQ(at_offerer_got, requests);
    EXPECT_FALSE(send_frame(pair.offerer, frames[0]).has_error());
    const std::vector<Bytes> at_answerer_got = co_await at_answerer.take(1);
    EXPECT_EQ(at_answerer_got, frames);
    co_await close_pair(pair);
  }());
}

// The answering side keeps the first channel; a later one is logged, and its messages reach no
// handler of the session. (Log lines are awaited outside coroutines: the wait blocks.)
TEST_F(WebRtcPeerTest, SecondChannelIsLoggedAndIgnored) {
  const std::vector<Bytes> session_messages = {pattern(5, 1)};
  Pair pair = run(connect_pair());
  Recorder at_answerer;
  set_message_handler(pair.answerer.data_channel, at_answerer.handler());
  std::shared_ptr<DataChannel> second =
      value_or_throw(pair.offerer.peer_connection->create_data_channel("second"), "second");
  EXPECT_TRUE(sink_.wait_for("Received data channel: second", EVENT_DEADLINE));
  EXPECT_TRUE(run(wait_state(*second, ChannelState::open)));
  EXPECT_FALSE(send_binary(second, pattern(7, 2)).has_error());
  EXPECT_FALSE(send_binary(pair.offerer.data_channel, session_messages[0]).has_error());
  EXPECT_EQ(run(at_answerer.take(1)), session_messages);
  EXPECT_EQ(run(at_answerer.next(200ms)).status(), runtime::WaitStatus::stopped);
  EXPECT_EQ(pair.answerer.data_channel->label(), "remote-desktop");
  run(close_pair(pair));
  EXPECT_EQ(sink_.count("Received data channel: remote-desktop"), 1u);
  EXPECT_EQ(sink_.count("Received data channel: second"), 1u);
}

// The time limit counts from the start of the wait, not from the answerer's creation; a
// channel that comes after the wait gave up is still logged.
TEST_F(WebRtcPeerTest, WaitDataChannelTimesOutFromItsOwnStart) {
  WebRtcPeer offerer = value_or_throw(run(create_offerer_peer({}, loopback())), "offerer");
  const std::string offer = value_or_throw(run(create_offer(offerer)), "offer");
  AnsweringPeer answering =
      value_or_throw(run(create_answerer_peer({}, offer, loopback())), "answerer");
  run(runtime::sleep(300ms));
  const auto started = std::chrono::steady_clock::now();
  Result<WebRtcPeer> waited = run(
      wait_data_channel(answering.peer_connection, std::move(answering.data_channel_rx), 250ms));
  const auto waited_for = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(waited.has_error() ? waited.error().text() : "a channel",
            "Network error: Timeout waiting for data channel");
  EXPECT_GE(waited_for, 250ms);
  // Far below the default limit of 10 s, with room for a loaded machine's late wake-up.
  EXPECT_LT(waited_for, 5s);

  check(run(set_remote_answer(offerer, answering.answer_sdp)), "answer");
  EXPECT_TRUE(sink_.wait_for("Received data channel: remote-desktop", EVENT_DEADLINE));
  run(close(offerer.peer_connection));
  run(close(answering.peer_connection));
}

TEST_F(WebRtcPeerTest, WaitDataChannelFailsWhenTheHandOverEnds) {
  run([&]() -> asio::awaitable<void> {
    const std::vector<IceServer> no_servers;
    const PeerOptions options = loopback();
    Result<WebRtcPeer> created = co_await create_offerer_peer(no_servers, options);
    WebRtcPeer offerer = value_or_throw(std::move(created), "offerer");
    Result<std::string> made = co_await create_offer(offerer);
    const std::string offer = value_or_throw(std::move(made), "offer");
    Result<AnsweringPeer> answered = co_await create_answerer_peer(no_servers, offer, options);
    AnsweringPeer answering = value_or_throw(std::move(answered), "answerer");
    // Closing stops the connection: no channel can arrive any more.
    co_await close(answering.peer_connection);
    Result<WebRtcPeer> waited = co_await wait_data_channel(
        answering.peer_connection, std::move(answering.data_channel_rx), EVENT_DEADLINE);
    EXPECT_EQ(waited.has_error() ? waited.error().text() : "a channel",
              "Network error: Data channel sender dropped");
    co_await close(offerer.peer_connection);
  }());
}

constexpr const char* NO_SDP = "not a session description";
// Passes our check, but webrtcbin finds it unusable.
constexpr const char* BARE_SDP =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";

TEST_F(WebRtcPeerTest, OfferThatIsNoSdpOrUnusableFails) {
  struct Case {
    const char* sdp;
    const char* prefix;
  };
  for (const Case& c : {Case{NO_SDP,
                             "Network error: Invalid offer SDP: session description "
                             "does not start with v=0"},
                        Case{BARE_SDP, "Network error: Failed to set remote description: "}}) {
    Result<AnsweringPeer> answering = run(create_answerer_peer({}, c.sdp, loopback()));
    EXPECT_TRUE(answering.has_error()) << c.sdp;
    if (answering.has_error()) {
      EXPECT_TRUE(answering.error().text().starts_with(c.prefix)) << answering.error().text();
    }
  }
}

// A rejected answer leaves the offer in place: the right answer still connects afterwards.
TEST_F(WebRtcPeerTest, AnswerThatIsNoSdpChangesNothing) {
  WebRtcPeer offerer = value_or_throw(run(create_offerer_peer({}, loopback())), "offerer");
  const std::string offer = value_or_throw(run(create_offer(offerer)), "offer");
  AnsweringPeer answering =
      value_or_throw(run(create_answerer_peer({}, offer, loopback())), "answerer");
  Result<void> wrong = run(set_remote_answer(offerer, NO_SDP));
  EXPECT_EQ(failure_text(wrong),
            "Network error: Invalid answer SDP: session description does not start with v=0");
  EXPECT_EQ(sink_.count("Remote answer установлен"), 0u);
  check(run(set_remote_answer(offerer, answering.answer_sdp)), "answer");
  WebRtcPeer answerer = value_or_throw(
      run(wait_data_channel(answering.peer_connection, std::move(answering.data_channel_rx))),
      "channel");
  EXPECT_EQ(answerer.data_channel->label(), "remote-desktop");
  // Applied once; a second time the stack refuses it, there being no offer left to answer.
  const std::string again = failure_text(run(set_remote_answer(offerer, answering.answer_sdp)));
  EXPECT_TRUE(again.starts_with("Network error: Failed to set remote answer: ")) << again;
  EXPECT_EQ(sink_.count("Remote answer установлен"), 1u);
  run(close(offerer.peer_connection));
  run(close(answerer.peer_connection));
}

TEST_F(WebRtcPeerTest, GatheringThatFinishedReturnsAtOnce) {
  WebRtcPeer offerer = value_or_throw(run(create_offerer_peer({}, loopback())), "offerer");
  value_or_throw(run(create_offer(offerer)), "offer");
  const auto started = std::chrono::steady_clock::now();
  run(wait_ice_gathering(*offerer.peer_connection, 30s));
  // Far below the limit, with room for a loaded machine's late wake-up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(sink_.count("Сбор ICE не завершился за 5 с, отправляем SDP как есть"), 0u);
  run(close(offerer.peer_connection));
}

// Standard error of this process while it lives, for checks that the stack stays silent.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    return remote_desktop_tests::written_so_far(file_);
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_;
  int saved_;
};

// A TURN relay that never answers keeps gathering from completing; after the limit the SDP goes
// out with the host candidates found so far. The stack says nothing on standard error.
TEST_F(WebRtcPeerTest, GatheringThatDoesNotFinishSendsWhatItHas) {
  ASSERT_EQ(std::getenv("GST_DEBUG"), nullptr);
  StderrCapture stderr_text;
  PeerOptions options = loopback();
  options.ice_gather_timeout = 300ms;
  test::StunServer down(test::StunServer::Mode::silent);
  const std::vector<IceServer> servers = {
      {{"turn:127.0.0.1:" + std::to_string(down.port())}, "user", "secret"}};
  WebRtcPeer offerer = value_or_throw(run(create_offerer_peer(servers, options)), "offerer");
  const auto started = std::chrono::steady_clock::now();
  const std::string offer = value_or_throw(run(create_offer(offerer)), "offer");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_NE(offer.find(" 127.0.0.1 "), std::string::npos) << offer;
  EXPECT_EQ(sink_.count("Сбор ICE не завершился за 5 с, отправляем SDP как есть"), 1u);
  AnsweringPeer answering =
      value_or_throw(run(create_answerer_peer(servers, offer, options)), "answerer");
  EXPECT_EQ(sink_.count("Сбор ICE не завершился за 5 с, отправляем SDP как есть"), 2u);
  EXPECT_NE(answering.answer_sdp.find(" 127.0.0.1 "), std::string::npos);
  run(close(offerer.peer_connection));
  run(close(answering.peer_connection));
  EXPECT_EQ(stderr_text.text(), "");
}

struct ProbeCase {
  const char* name;
  // Built from the servers below: "answering", "second answering", "silent", "elsewhere",
  // "unresolvable".
  std::vector<std::string> servers;
  std::optional<std::size_t> chosen;  // index into servers
  bool waits_out_the_time_out;
};

// Of every STUN server of the list, the first to answer is the one webrtcbin gets, as the
// address that answered; one that is down or does not resolve costs no more than the time-out,
// and an answer or a list with nobody left to ask ends the wait at once.
TEST_F(WebRtcPeerTest, FirstStunServerToAnswerIsChosen) {
  test::StunServer answering;
  test::StunServer second_answering;
  test::StunServer silent(test::StunServer::Mode::silent);
  test::StunServer elsewhere(test::StunServer::Mode::answering_elsewhere);
  const auto url_of = [&](const std::string& name) -> std::string {
    if (name == "answering")
      return "stun://127.0.0.1:" + std::to_string(answering.port());
    if (name == "second answering")
      return "stun://127.0.0.1:" + std::to_string(second_answering.port());
    if (name == "silent")
      return "stun://127.0.0.1:" + std::to_string(silent.port());
    if (name == "elsewhere")
      return "stun://127.0.0.1:" + std::to_string(elsewhere.port());
    return "stun://stun.unresolvable.invalid:3478";
  };
  const ProbeCase cases[] = {
      {"first of two answers", {"answering", "silent"}, 0, false},
      {"first is down", {"silent", "answering"}, 1, false},
      {"first does not resolve", {"unresolvable", "answering"}, 1, false},
      {"none answers", {"silent", "unresolvable"}, std::nullopt, true},
      {"none resolves", {"unresolvable"}, std::nullopt, false},
      // The answer to our transaction, but not from where it was asked.
      {"an answer from another address", {"elsewhere"}, std::nullopt, true},
      {"an answer from another address, then a real one", {"elsewhere", "answering"}, 1, false},
      {"no list", {}, std::nullopt, false},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> urls;
    for (const std::string& name : c.servers)
      urls.push_back(url_of(name));
    // Long where the wait must end before it; short where it is waited out, but over two of
    // the probe's resends (every 250 ms): at 300 ms a loaded machine let the time-out come
    // before the first resend, and a server was never asked again.
    const std::chrono::milliseconds timeout = c.waits_out_the_time_out ? 800ms : 20s;
    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::string> chosen = run(first_answering_stun_server(urls, timeout));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(chosen, c.chosen ? std::optional(urls[*c.chosen]) : std::nullopt);
    if (c.waits_out_the_time_out) {
      EXPECT_GE(took, timeout);
    } else {
      EXPECT_LT(took, timeout);
    }
  }
  EXPECT_GT(silent.requests(), 1u) << "asked again while it did not answer";
  EXPECT_GT(elsewhere.requests(), 1u) << "asked again while no answer came from it";
}

// With two STUN servers, the first down: the offer carries the reflexive candidate from the
// second, and gathering completes without the ICE agent ever asking the first, which would have
// held it until its limit.
TEST_F(WebRtcPeerTest, SecondStunServerServesWhenTheFirstIsDown) {
  test::StunServer down(test::StunServer::Mode::silent);
  test::StunServer up;
  const std::vector<IceServer> servers = {{{down.url()}, {}, {}}, {{up.url()}, {}, {}}};
  PeerOptions options = loopback();
  // Both only bound waits for answers that come at once: a loaded machine took 6.5 s to gather
  // from the one server that answers.
  options.stun_probe_timeout = EVENT_DEADLINE;
  options.ice_gather_timeout = EVENT_DEADLINE;
  WebRtcPeer offerer = value_or_throw(run(create_offerer_peer(servers, options)), "offerer");
  const std::string offer = value_or_throw(run(create_offer(offerer)), "offer");
  EXPECT_EQ(down.legacy_requests(), 0u) << "the ICE agent asked the server that is down";
  EXPECT_NE(offer.find(" 198.51.100.7 "), std::string::npos) << offer;
  EXPECT_NE(offer.find(" typ srflx raddr 127.0.0.1 "), std::string::npos) << offer;
  EXPECT_EQ(sink_.count("Сбор ICE не завершился за 5 с, отправляем SDP как есть"), 0u);
  EXPECT_EQ(sink_.count(fmt::format("STUN server stun://127.0.0.1:{} answered first, using "
                                    "stun://127.0.0.1:{}",
                                    up.port(), up.port())),
            1u);
  // The ICE agent asked the second server itself (the probe asks the RFC 5389 way).
  EXPECT_GE(up.legacy_requests(), 1u) << up.requests() << " requests in all";
  run(close(offerer.peer_connection));
}

TEST_F(WebRtcPeerTest, CloseEndsDeliveryAndSends) {
  Pair pair = run(connect_pair());
  Recorder at_offerer;
  set_message_handler(pair.offerer.data_channel, at_offerer.handler());
  run(close(pair.offerer.peer_connection));
  EXPECT_EQ(run(at_offerer.next()).status(), runtime::WaitStatus::closed);
  EXPECT_EQ(failure_text(send_frame(pair.offerer, pattern(10, 1))),
            "Network error: Failed to send frame: channel is not open");
  // A second close has nothing left to do.
  run(close(pair.offerer.peer_connection));
  run(close(pair.answerer.peer_connection));
}

// The peer learns of the end of a connection, closed or only released, at once: its channel
// closes and its delivery ends. Stopping webrtcbin alone would tell it nothing.
TEST_F(WebRtcPeerTest, EndingOneSideClosesThePeersChannel) {
  struct Case {
    const char* name;
    bool offerer_ends;
    bool released;
  };
  const Case cases[] = {
      {"viewer closes", false, false},
      {"viewer releases", false, true},
      {"sharer closes", true, false},
      {"sharer releases", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair = run(connect_pair());
    WebRtcPeer& ending = c.offerer_ends ? pair.offerer : pair.answerer;
    WebRtcPeer& staying = c.offerer_ends ? pair.answerer : pair.offerer;
    Recorder at_staying;
    set_message_handler(staying.data_channel, at_staying.handler());
    if (c.released) {
      ending = {};
    } else {
      run(close(ending.peer_connection));
    }
    EXPECT_TRUE(run(wait_state(*staying.data_channel, ChannelState::closed, EVENT_DEADLINE)));
    EXPECT_EQ(run(at_staying.next(EVENT_DEADLINE)).status(), runtime::WaitStatus::closed);
    EXPECT_EQ(failure_text(send_binary(staying.data_channel, pattern(10, 1))),
              "Network error: channel is not open");
    run(close(staying.peer_connection));
    if (!c.released)
      run(close(ending.peer_connection));
  }
}

// Nothing runs on after the last connection handle goes without a close: the connection is
// stopped in the background, and a channel handle kept elsewhere delivers and sends no more.
TEST_F(WebRtcPeerTest, ReleasedConnectionIsStoppedAllTheSame) {
  Pair pair = run(connect_pair());
  Recorder at_offerer;
  set_message_handler(pair.offerer.data_channel, at_offerer.handler());
  std::shared_ptr<DataChannel> kept = pair.offerer.data_channel;
  pair.offerer = {};
  EXPECT_EQ(run(at_offerer.next()).status(), runtime::WaitStatus::closed);
  EXPECT_EQ(failure_text(send_binary(kept, pattern(10, 1))), "Network error: channel is not open");
  run(close(pair.answerer.peer_connection));
}

// Stopping a pipeline whose SCTP send buffer is full hangs for minutes unless sctpenc, deep
// inside webrtcbin, is flushed first. If a GStreamer upgrade moves sctpenc, the flush finds no
// pad and the close with data in flight no longer returns.
TEST_F(WebRtcPeerTest, CloseWithDataInFlightReturns) {
  Pair pair = run(connect_pair());
  const Bytes chunk = pattern(60000, 5);
  int sent = 0;
  for (int i = 0; i < 300; ++i) {
    sent += send_binary(pair.offerer.data_channel, chunk).has_error() ? 0 : 1;
  }
  EXPECT_EQ(sent, 300);
  runtime::Task closing = runtime::spawn(runtime_.executor(), close_pair(pair));
  EXPECT_TRUE(closing.join_for(EVENT_DEADLINE));
}

// The teardown and the peer's watch reach into webrtcbin for elements it keeps to itself; a
// GStreamer upgrade that renames one shows here.
TEST_F(WebRtcPeerTest, InternalElementsAreWhereTheTeardownAndTheWatchLookForThem) {
  Pair pair = run(connect_pair());
  for (const WebRtcPeer* peer : {&pair.offerer, &pair.answerer}) {
    GstElement* bin = peer->peer_connection->webrtcbin();
    EXPECT_EQ(flush_sctp_encoders(bin), 1u);
    EXPECT_EQ(elements_of(bin, "nicesrc").size(), 1u);
    EXPECT_EQ(elements_of(bin, "dtlsenc").size(), 1u);
  }
  run(close_pair(pair));
}

// How a watched peer went, as the sharing side (which streams) or the viewing side (which only
// acknowledges) tells it (liveness.hpp). A peer that closes is noticed by its close: the silence
// limit is out of reach then, and only the cut network waits for it.
TEST_F(WebRtcPeerTest, PeerGoneTellsHowThePeerWent) {
  constexpr auto SILENCE = 1000ms;
  enum class End { close, release, dtls_only, network, close_after_cut, oversized };
  struct Case {
    const char* name;
    bool viewer_watches;
    End end;
    PeerGone::Kind kind;
    const char* detail;
  };
  const Case cases[] = {
      {"viewer closes its connection", false, End::close, PeerGone::Kind::closed,
       "Data channel closed"},
      {"sharer's last handle goes", true, End::release, PeerGone::Kind::closed,
       "Data channel closed"},
      // The alert alone, as a peer sends it whose channel close did not arrive.
      {"viewer closes its DTLS connection", false, End::dtls_only, PeerGone::Kind::closed,
       "DTLS connection closed by the peer"},
      {"sharer closes its DTLS connection", true, End::dtls_only, PeerGone::Kind::closed,
       "DTLS connection closed by the peer"},
      {"viewer's network goes", false, End::network, PeerGone::Kind::lost,
       "Nothing received from the peer for "},
      {"sharer's network goes", true, End::network, PeerGone::Kind::lost,
       "Nothing received from the peer for "},
      // The viewer's limit ended it while the path was gone; its close comes once it is back.
      {"viewer closes after a cut", false, End::close_after_cut, PeerGone::Kind::lost,
       "Data channel closed after "},
      // This side closes the channel: it says why, and it is no end by the peer.
      {"sharer sends a message longer than advertised", true, End::oversized,
       PeerGone::Kind::failed, "the peer sent a message of more than 65535 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair =
        run(c.end == End::oversized ? connect_pair_to_size_ignoring_offerer() : connect_pair());
    WebRtcPeer& watching = c.viewer_watches ? pair.answerer : pair.offerer;
    WebRtcPeer& ending = c.viewer_watches ? pair.offerer : pair.answerer;
    Recorder at_answerer;
    set_message_handler(pair.answerer.data_channel, at_answerer.handler());
    runtime::Task streaming = runtime::spawn(
        runtime_.executor(), keep_sending(pair.offerer.data_channel, pattern(200, 1)), "stream");
    const bool cut_off = c.end == End::network || c.end == End::close_after_cut;
    PeerWatch watch(runtime_.executor(), watching,
                    LivenessRule{cut_off ? SILENCE : 2 * EVENT_DEADLINE, c.viewer_watches,
                                 cut_off ? SILENCE : 2 * EVENT_DEADLINE});
    // The stream has started: the viewer's watch judges by the silence limit.
    EXPECT_EQ(run(at_answerer.take(2)).size(), 2u);
    std::optional<PathCut> cut;
    const auto ended = std::chrono::steady_clock::now();
    switch (c.end) {
      case End::close:
        run(close(ending.peer_connection));
        break;
      case End::release:
        streaming.abort();
        ending = {};
        break;
      case End::dtls_only:
        EXPECT_EQ(close_dtls(ending.peer_connection->webrtcbin(), EVENT_DEADLINE), 1u);
        break;
      case End::network:
        cut.emplace(*ending.peer_connection);
        break;
      case End::close_after_cut:
        // Past half the limit, short of all of it.
        cut.emplace(*ending.peer_connection);
        run(runtime::sleep(SILENCE * 65 / 100));
        cut.reset();
        run(close(ending.peer_connection));
        break;
      case End::oversized:
        EXPECT_FALSE(send_binary(ending.data_channel, pattern(65536, 4)).has_error());
        break;
    }
    const std::optional<PeerGone> gone = run(watch.gone(EVENT_DEADLINE));
    const auto noticed = std::chrono::steady_clock::now();
    ASSERT_TRUE(gone.has_value()) << "the peer's end was not noticed";
    EXPECT_EQ(gone->kind, c.kind);
    EXPECT_TRUE(gone->detail.starts_with(c.detail)) << gone->detail;
    if (c.end == End::network) {
      // Silence counts from the last packet that reached this side, which may have come a
      // little before the cut (an acknowledgement, the stream's last message).
      const auto heard =
          PeerSignals::at(watching.peer_connection->watch_peer()->last_received.load());
      EXPECT_LE(heard, noticed - SILENCE)
          << "noticed " << (noticed - ended).count() << " ns after the cut";
    }
    streaming.abort();
    cut.reset();
    run(close(watching.peer_connection));
    if (ending.peer_connection)
      run(close(ending.peer_connection));
  }
}

// A viewer that only acknowledges what it is sent keeps the sharing side hearing from it, and a
// network interruption shorter than the silence limit is survived. A sharing side that sends
// nothing for a while (it is slow, say) expects nothing, while its viewer misses the stream.
TEST_F(WebRtcPeerTest, AcknowledgingPeerIsNotLostAShortCutIsSurvivedAndSilenceCountsWhereExpected) {
  constexpr auto SILENCE = 1500ms;
  Pair pair = run(connect_pair());
  Recorder at_answerer;
  set_message_handler(pair.answerer.data_channel, at_answerer.handler());
  runtime::Task streaming = runtime::spawn(
      runtime_.executor(), keep_sending(pair.offerer.data_channel, pattern(200, 2)), "stream");
  PeerWatch sharer(runtime_.executor(), pair.offerer, LivenessRule{SILENCE, false});
  PeerWatch viewer(runtime_.executor(), pair.answerer, LivenessRule{SILENCE, true});
  EXPECT_FALSE(run(sharer.gone(3 * SILENCE / 2)).has_value())
      << "the viewer's acknowledgements were not heard";
  {
    PathCut cut(*pair.answerer.peer_connection);
    run(runtime::sleep(SILENCE / 6));
  }
  EXPECT_FALSE(run(sharer.gone(3 * SILENCE / 2)).has_value())
      << "an interruption of a sixth of the limit ended the session";
  // What was sent during the cut came through afterwards, and so does what follows.
  EXPECT_EQ(run(at_answerer.take(50)).size(), 50u);

  streaming.abort();
  const std::optional<PeerGone> missed = run(viewer.gone(3 * SILENCE));
  ASSERT_TRUE(missed.has_value()) << "the viewer did not miss the stream";
  EXPECT_EQ(missed->kind, PeerGone::Kind::lost);
  EXPECT_FALSE(run(sharer.gone(SILENCE / 2)).has_value())
      << "a sharer that sent nothing took its own silence for the viewer's";
  run(close_pair(pair));
}

// Holds up the receive path of `connection` behind its nice source, as a busy stack does: the
// first packet after arm() keeps the source's thread for `hold`, while the peer goes on sending.
class HeldReceivePath {
 public:
  HeldReceivePath(const PeerConnection& connection, std::chrono::milliseconds hold) : hold_(hold) {
    const auto packets =
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
    for (const GstPtr<GstElement>& nice : elements_of(connection.webrtcbin(), "nicesrc")) {
      GstPtr<GstPad> src(gst_element_get_static_pad(nice.get(), "src"));
      pad_.reset(gst_pad_get_peer(src.get()));
    }
    require(pad_ != nullptr, "no nice source with a peer");
    probe_ = gst_pad_add_probe(pad_.get(), packets, &HeldReceivePath::on_packet, this, nullptr);
  }
  ~HeldReceivePath() { gst_pad_remove_probe(pad_.get(), probe_); }
  HeldReceivePath(const HeldReceivePath&) = delete;
  HeldReceivePath& operator=(const HeldReceivePath&) = delete;

  void arm() { armed_ = true; }
  bool held() const { return done_; }

 private:
  static GstPadProbeReturn on_packet(GstPad*, GstPadProbeInfo*, gpointer self) {
    auto& held = *static_cast<HeldReceivePath*>(self);
    if (held.armed_.exchange(false)) {
      std::this_thread::sleep_for(held.hold_);
      held.done_ = true;
    }
    return GST_PAD_PROBE_OK;
  }

  std::chrono::milliseconds hold_;
  GstPtr<GstPad> pad_;
  gulong probe_ = 0;
  std::atomic<bool> armed_{false};
  std::atomic<bool> done_{false};
};

// Sends small messages as fast as the stack takes them, as a viewer's input at its fastest.
asio::awaitable<void> flood(std::shared_ptr<DataChannel> channel) {
  const Bytes event = pattern(24, 7);
  for (;;) {
    for (int i = 0; i < 200; ++i)
      (void)send_binary(channel, event);
    const std::chrono::milliseconds pause = buffered_amount(channel) > 256 * 1024 ? 5ms : 0ms;
    co_await runtime::sleep(pause);
  }
}

// A sharing side flooded by its viewer, its own receive path held up for longer than the limit
// or not, still hears the viewer: what reaches its socket counts, not what it has read.
TEST_F(WebRtcPeerTest, FloodedSideWhoseReceivePathIsHeldUpDoesNotTakeItsPeerForGone) {
  constexpr auto SILENCE = 1000ms;
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
  };
  const Case cases[] = {{"flood", 0ms}, {"flood, receive path held up", 3 * SILENCE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair = run(connect_pair());
    Recorder at_offerer;
    Recorder at_answerer;
    set_message_handler(pair.offerer.data_channel, at_offerer.handler());
    set_message_handler(pair.answerer.data_channel, at_answerer.handler());
    // The viewer's watch is left out: a sharer that reads nothing gets no acknowledgement and
    // soon sends nothing either.
    runtime::Task streaming = runtime::spawn(
        runtime_.executor(), keep_sending(pair.offerer.data_channel, pattern(4000, 1)), "stream");
    runtime::Task flooding =
        runtime::spawn(runtime_.executor(), flood(pair.answerer.data_channel), "flood");
    std::optional<HeldReceivePath> held;
    if (c.hold > 0ms)
      held.emplace(*pair.offerer.peer_connection, c.hold);
    PeerWatch sharer(runtime_.executor(), pair.offerer, LivenessRule{SILENCE, false});
    if (held)
      held->arm();
    const std::optional<PeerGone> gone = run(sharer.gone(c.hold + 3 * SILENCE));
    EXPECT_FALSE(gone.has_value()) << gone->detail;
    if (held) {
      EXPECT_TRUE(held->held());
    }
    flooding.abort();
    streaming.abort();
    held.reset();
    run(close_pair(pair));
  }
}

}  // namespace
}  // namespace remote_desktop_core::network::webrtc_peer
