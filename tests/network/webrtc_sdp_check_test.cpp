#include "remote_desktop_core/network/webrtc_peer/sdp_check.hpp"

#include <gtest/gtest.h>

namespace remote_desktop_core::network::webrtc_peer {
namespace {

constexpr const char* VALID =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE application0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 UDP 2015363327 127.0.0.1 58874 typ host\r\n";

struct SdpCase {
  const char* name;
  std::string sdp;
  std::optional<std::string> problem;
};

class SdpCheckTest : public testing::TestWithParam<SdpCase> {};

TEST_P(SdpCheckTest, NamesWhatIsWrong) {
  EXPECT_EQ(sdp_problem(GetParam().sdp), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SdpCheckTest,
    testing::Values(
        SdpCase{"Valid", VALID, std::nullopt},
        SdpCase{"BareLineFeedsAndNoFinalBreak",
                "v=0\no=- 1 0 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=application 9 UDP/DTLS/SCTP x",
                std::nullopt},
        SdpCase{"Empty", "", "empty session description"},
        SdpCase{"NotSdp", "hello", "session description does not start with v=0"},
        SdpCase{"WrongVersion", "v=1\r\no=-\r\ns=-\r\nt=0 0\r\nm=x\r\n",
                "session description does not start with v=0"},
        SdpCase{"JsonInsteadOfSdp", R"({"sdp":"v=0"})",
                "session description does not start with v=0"},
        SdpCase{"BlankLineInside", "v=0\r\n\r\no=-\r\ns=-\r\nt=0 0\r\nm=x\r\n",
                "line 2 is not of the form <type>=<value>"},
        SdpCase{"LineWithoutEquals", "v=0\r\no=-\r\ns=-\r\nt=0 0\r\nm=x\r\ngarbage\r\n",
                "line 6 is not of the form <type>=<value>"},
        SdpCase{"UpperCaseType", "v=0\r\nO=-\r\n", "line 2 is not of the form <type>=<value>"},
        // GStreamer would read the text only up to the NUL, or this line as two.
        SdpCase{"NulByteInAValue",
                std::string("v=0\r\no=- 1 0 IN IP4 0.0.0.0\0a\r\ns=-\r\nt=0 0\r\nm=x\r\n", 48),
                "line 2 holds a NUL byte or a bare carriage return"},
        SdpCase{"BareCarriageReturn", "v=0\r\no=-\r\ns=-\r\nt=0 0\r\na=x\rm=y\r\nm=x\r\n",
                "line 5 holds a NUL byte or a bare carriage return"},
        SdpCase{"EmptyMediaLine",
                "v=0\r\no=-\r\ns=-\r\nt=0 0\r\nm=", "line 5 is a media line without its media"},
        SdpCase{"NoOrigin", "v=0\r\ns=-\r\nt=0 0\r\nm=x\r\n", "session part lacks its o= line"},
        SdpCase{"NoName", "v=0\r\no=-\r\nt=0 0\r\nm=x\r\n", "session part lacks its s= line"},
        SdpCase{"NoTiming", "v=0\r\no=-\r\ns=-\r\nm=x\r\n", "session part lacks its t= line"},
        SdpCase{"NoMedia", "v=0\r\no=-\r\ns=-\r\nt=0 0\r\n", "no media section"},
        SdpCase{"VersionOnly", "v=0", "no media section"}),
    [](const testing::TestParamInfo<SdpCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace remote_desktop_core::network::webrtc_peer
