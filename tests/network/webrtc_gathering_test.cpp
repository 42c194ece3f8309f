// Gathering on the interfaces of a host, as the program does (no addresses named): the test runs
// in a network namespace of its own (tests/network/CMakeLists.txt) in which one end of a veth pair
// has an IPv4 address, a unique-local IPv6 address and an IPv6 link-local address (besides the
// link-local ones that the kernel gives both ends).

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_core/log/capture_sink.hpp"
#include "remote_desktop_core/network/webrtc_peer/local_addresses.hpp"
#include "remote_desktop_core/network/webrtc_peer/webrtc_peer.hpp"
#include "remote_desktop_core/runtime/runtime.hpp"
#include "tests/network/webrtc_fixture.hpp"
#include "tests/network/webrtc_pair.hpp"
#include "tests/support/deadline.hpp"
#include "tests/support/stun_server.hpp"

namespace remote_desktop_core::network::webrtc_peer {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using remote_desktop_tests::EVENT_DEADLINE;

constexpr std::string_view GATHERING_CUT = "Сбор ICE не завершился за 5 с, отправляем SDP как есть";

// What the namespace's interfaces give a session: the link-local address is left out.
const std::set<std::string> USABLE = {"10.77.5.1", "fd77::1"};

struct Candidate {
  std::string transport;
  std::string address;
  std::string type;
};

std::vector<Candidate> candidates_of(const std::string& sdp) {
  std::vector<Candidate> found;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("a=candidate:"))
      continue;
    // foundation component transport priority address port "typ" type ...
    std::istringstream fields(line);
    std::string foundation, component, transport, priority, address, port, typ, type;
    fields >> foundation >> component >> transport >> priority >> address >> port >> typ >> type;
    found.push_back({transport, address, type});
  }
  return found;
}

// Connects two peers on the host's addresses, checks what each offered and that a message
// goes through.
asio::awaitable<void> connect_and_check(std::vector<IceServer> servers, PeerOptions options,
                                        std::set<std::string> expected_reflexive) {
  Pair pair = co_await connect_pair(std::move(servers), std::move(options));
  // No initializer list: its array is a temporary the frame would have to keep
  // (runtime/coroutines.md).
  std::vector<const std::string*> descriptions;
  descriptions.push_back(&pair.offer_sdp);
  descriptions.push_back(&pair.answer_sdp);
  for (const std::string* sdp : descriptions) {
    std::set<std::string> hosts;
    std::set<std::string> reflexive;
    for (const Candidate& candidate : candidates_of(*sdp)) {
      EXPECT_EQ(candidate.transport, "UDP") << *sdp;
      EXPECT_FALSE(candidate.address.starts_with("fe80")) << *sdp;
      (candidate.type == "host" ? hosts : reflexive).insert(candidate.address);
    }
    EXPECT_EQ(hosts, USABLE) << *sdp;
    EXPECT_EQ(reflexive, expected_reflexive) << *sdp;
  }
  Recorder at_answerer;
  set_message_handler(pair.answerer.data_channel, at_answerer.handler());
  const std::vector<std::uint8_t> message = pattern(100, 1);
  EXPECT_FALSE(send_binary(pair.offerer.data_channel, message).has_error());
  const std::vector<std::vector<std::uint8_t>> received = co_await at_answerer.take(1);
  EXPECT_EQ(received.size(), 1u);
  EXPECT_TRUE(!received.empty() && received.front() == message);
  co_await close_pair(pair);
}

using WebRtcGatheringTest = WebRtcTest;

TEST_F(WebRtcGatheringTest, UsableAddressesAreThoseOfTheInterfacesButLinkLocalOnes) {
  const std::vector<std::string> addresses = usable_local_addresses();
  EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()), USABLE);
  EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()).size(), addresses.size())
      << "an address listed twice";
}

// Each side offers UDP host candidates on every usable address and nothing else that a session
// between two hosts cannot use (no TCP candidates, no link-local address), with a server-reflexive
// one when a STUN server answers; gathering ends once it is complete, far from its limit, also
// when the list's STUN server is down; and the two connect on what they offered.
TEST_F(WebRtcGatheringTest, EachSideOffersOnlyWhatASessionCanUseAndStopsOnceGathered) {
  // On the host's own IPv4 address, which its IPv4 host candidate reaches.
  test::StunServer silent(test::StunServer::Mode::silent, "198.51.100.7", "10.77.5.1");
  test::StunServer answering(test::StunServer::Mode::answering, "198.51.100.7", "10.77.5.1");
  const struct {
    const char* name;
    std::vector<IceServer> servers;
    std::set<std::string> reflexive;
  } cases[] = {
      {"no ICE servers", {}, {}},
      {"a STUN server that is down", {{{silent.url()}, {}, {}}}, {}},
      {"a STUN server that answers", {{{answering.url()}, {}, {}}}, {"198.51.100.7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.clear();
    PeerOptions options;  // the host's own addresses
    // The limit is never reached: gathering has to complete. The probe's is short, so that the
    // silent server costs little.
    options.ice_gather_timeout = EVENT_DEADLINE;
    options.stun_probe_timeout = 200ms;
    run(connect_and_check(c.servers, options, c.reflexive));
    EXPECT_EQ(sink_.count(std::string(GATHERING_CUT)), 0u);
  }
  EXPECT_EQ(silent.legacy_requests(), 0u) << "the ICE agent was given the server that is down";
  EXPECT_GE(answering.legacy_requests(), 1u);
}

}  // namespace
}  // namespace remote_desktop_core::network::webrtc_peer
