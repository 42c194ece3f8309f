#include "remote_desktop_core/network/webrtc_peer/ice_config.hpp"

#include <gtest/gtest.h>

namespace remote_desktop_core::network::webrtc_peer {
namespace {

struct IceCase {
  const char* name;
  std::vector<RtcIceServer> servers;
  IceConfig expected;
};

class IceConfigTest : public testing::TestWithParam<IceCase> {};

TEST_P(IceConfigTest, MapsTheListOntoWebrtcbinsServers) {
  EXPECT_EQ(ice_config(GetParam().servers), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, IceConfigTest,
    testing::Values(
        IceCase{"Empty", {}, {}},
        IceCase{"EveryStunUrlInListOrder",
                {{{"stun:a.example:19302"}, "", ""}, {{"stun:b.example:19302"}, "", ""}},
                {{"stun://a.example:19302", "stun://b.example:19302"}, "", {}}},
        IceCase{"StunAfterOtherSchemesInOneEntry",
                {{{"http://x", "stun:127.0.0.1:3478", "stun:other:1"}, "", ""}},
                {{"stun://127.0.0.1:3478", "stun://other:1"}, "", {}}},
        IceCase{"StunWithSlashesAndNoPort", {{{"stun://host"}, "", ""}}, {{"stun://host"}, "", {}}},
        IceCase{"TurnCarriesItsCredentials",
                {{{"turn:relay:3478"}, "user", "secret"}},
                {{}, "", {{"turn://user:secret@relay:3478", "turn:relay:3478"}}}},
        IceCase{"TurnsAndQueryKept",
                {{{"turns://relay:5349?transport=tcp"}, "u", "p"}},
                {{},
                 "",
                 {{"turns://u:p@relay:5349?transport=tcp", "turns://relay:5349?transport=tcp"}}}},
        IceCase{"SeparatorsInCredentialsAreEscaped",
                {{{"turn:relay:3478"}, "a:b@c", "p/w d%?#"}},
                {{}, "", {{"turn://a%3Ab%40c:p%2Fw%20d%25%3F%23@relay:3478", "turn:relay:3478"}}}},
        IceCase{"NonAsciiCredentialEscapedAsUtf8",
                {{{"turn:relay:3478"}, "\xD1\x8F", "x"}},
                {{}, "", {{"turn://%D1%8F:x@relay:3478", "turn:relay:3478"}}}},
        IceCase{"EveryTurnUrlOfEveryEntry",
                {{{"stun:relay:3478", "turn:relay:3478?transport=udp"}, "u1", "p1"},
                 {{"turn:second:3478"}, "u2", "p2"}},
                {{"stun://relay:3478"},
                 "",
                 {{"turn://u1:p1@relay:3478?transport=udp", "turn:relay:3478?transport=udp"},
                  {"turn://u2:p2@second:3478", "turn:second:3478"}}}},
        IceCase{"TurnWithoutCredentialsStaysRecognisable",
                {{{"turn:relay:3478"}, "", ""}},
                {{}, "", {{"turn://:@relay:3478", "turn:relay:3478"}}}},
        IceCase{"EmptyAndSchemelessUrlsIgnored",
                {{{"", "relay:3478", "stunx:host:1", "turnx:host:1"}, "", ""}},
                {}}),
    [](const testing::TestParamInfo<IceCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace remote_desktop_core::network::webrtc_peer
