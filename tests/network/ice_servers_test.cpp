#include "remote_desktop_core/network/ice_servers.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "remote_desktop_core/json/parser.hpp"

namespace remote_desktop_core::network {
namespace {

using Env = std::optional<std::string>;

// Sets or clears the three relay variables for one test and restores them afterwards.
class RelayEnv : public ::testing::Test {
 protected:
  static constexpr const char* NAMES[] = {"TURN_URL", "TURN_USER", "TURN_PASSWORD"};

  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      const char* value = std::getenv(NAMES[i]);
      saved_[i] = value ? Env(value) : std::nullopt;
    }
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i)
      put(NAMES[i], saved_[i]);
  }
  static void put(const char* name, const Env& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  static void set_relay(const Env& url, const Env& user, const Env& password) {
    put("TURN_URL", url);
    put("TURN_USER", user);
    put("TURN_PASSWORD", password);
  }

 private:
  Env saved_[3];
};

IceServer stun(std::string url) {
  return {{std::move(url)}, std::nullopt, std::nullopt};
}

TEST_F(RelayEnv, WithoutRelayTheListIsTwoPublicStunServersOnPort19302) {
  set_relay(std::nullopt, "someone", "secret");
  const auto servers = ice_servers_from_env();
  ASSERT_EQ(servers, default_ice_servers());
  ASSERT_EQ(servers.size(), 2u);
  for (const IceServer& server : servers) {
    ASSERT_EQ(server.urls.size(), 1u);
    const std::string& url = server.urls[0];
    EXPECT_TRUE(url.starts_with("stun:")) << url;
    EXPECT_TRUE(url.ends_with(":19302")) << url;
    EXPECT_GT(url.size(), std::string("stun::19302").size()) << url;
    EXPECT_EQ(server.username, std::nullopt);
    EXPECT_EQ(server.credential, std::nullopt);
  }
  EXPECT_NE(servers[0].urls, servers[1].urls);
}

TEST_F(RelayEnv, RelayVariablesGiveTheDerivedStunEntryAndTheRelay) {
  struct Case {
    Env url, user, password;
    std::vector<IceServer> expected;
  };
  const Case cases[] = {
      {"turn://relay.test:3478",
       "alice",
       "s3cret",
       {stun("stun:relay.test:3478"), {{"turn://relay.test:3478"}, "alice", "s3cret"}}},
      {"turn:relay.test:3478",
       std::nullopt,
       std::nullopt,
       {stun("stun:relay.test:3478"), {{"turn:relay.test:3478"}, std::nullopt, std::nullopt}}},
      // A query such as the transport stays on the derived entry.
      {"turn:relay.test:3478?transport=tcp",
       "u",
       std::nullopt,
       {stun("stun:relay.test:3478?transport=tcp"),
        {{"turn:relay.test:3478?transport=tcp"}, "u", std::nullopt}}},
      // Every leading "//" goes, one pair after another: four slashes all, three leave one.
      {"turn:////relay.test:1",
       std::nullopt,
       std::nullopt,
       {stun("stun:relay.test:1"), {{"turn:////relay.test:1"}, std::nullopt, std::nullopt}}},
      {"turn:///relay.test:1",
       std::nullopt,
       std::nullopt,
       {stun("stun:/relay.test:1"), {{"turn:///relay.test:1"}, std::nullopt, std::nullopt}}},
      // Only the first colon counts; the rest is kept as it is.
      {"turns:a:b:c", std::nullopt, std::nullopt, {stun("stun:a:b:c"), stun("turns:a:b:c")}},
      {"turn:", std::nullopt, std::nullopt, {stun("stun:"), stun("turn:")}},
      // Without a colon there is no STUN entry, and no default servers either.
      {"relay-without-colon", std::nullopt, "pw", {{{"relay-without-colon"}, std::nullopt, "pw"}}},
      {"", std::nullopt, std::nullopt, {stun("")}},
      // Set but empty credentials are present, not absent.
      {"turn:h:1", "", "", {stun("stun:h:1"), {{"turn:h:1"}, "", ""}}},
      // A relay user or password that is not UTF-8 counts as unset.
      {"turn:h:1", "bad\xff", "bad\xc3\x28", {stun("stun:h:1"), stun("turn:h:1")}},
      // A relay URL that is not UTF-8 counts as unset: the default list.
      {"turn:h\xff:1", "alice", "s3cret", default_ice_servers()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("<unset>"));
    set_relay(c.url, c.user, c.password);
    EXPECT_EQ(ice_servers_from_env(), c.expected);
  }
}

TEST_F(RelayEnv, EnvironmentIsReadOnlyAtTheCall) {
  set_relay("turn:h:1", "alice", "pw");
  const auto servers = ice_servers_from_env();
  set_relay("turn:other:2", "bob", std::nullopt);
  EXPECT_EQ(servers.back(), (IceServer{{"turn:h:1"}, "alice", "pw"}));
}

TEST(IceServersFromPayload, TheListIsTakenWholeOrNotAtAll) {
  using List = std::optional<std::vector<IceServer>>;
  struct Case {
    const char* payload;
    List expected;
  };
  const IceServer relay{{"turn:r:3478", "turns:r:5349"}, "alice", "pw"};
  const Case cases[] = {
      {R"({"iceServers":[{"urls":["stun:s:1"]},)"
       R"({"urls":["turn:r:3478","turns:r:5349"],"username":"alice","credential":"pw"}]})",
       List{{stun("stun:s:1"), relay}}},
      // Other keys, in the payload and in an entry, are skipped whatever they hold.
      {R"({"other":[1,{"a":null}],"iceServers":[{"credentialType":"password","urls":["u"],)"
       R"("username":null,"credential":null,"x":{"y":[true]}}]})",
       List{{stun("u")}}},
      // A repeated key's last value counts.
      {R"({"iceServers":[{"urls":["a"],"urls":["b"],"username":"x","username":null}]})",
       List{{stun("b")}}},
      {R"({"iceServers":5,"iceServers":[{"urls":["b"]}]})", List{{stun("b")}}},
      // An entry by position: urls, then username, then credential.
      {R"({"iceServers":[[["u1","u2"]]]})", List{{{{"u1", "u2"}, std::nullopt, std::nullopt}}}},
      {R"({"iceServers":[[["u"],"alice"]]})", List{{{{"u"}, "alice", std::nullopt}}}},
      {R"({"iceServers":[[["u"],null,"pw"]]})", List{{{{"u"}, std::nullopt, "pw"}}}},
      {R"({"iceServers":[{"urls":[]}]})", List{{{{}, std::nullopt, std::nullopt}}}},
      {R"({"iceServers":[{"urls":[""],"username":""}]})", List{{{{""}, "", std::nullopt}}}},
      // Nothing: no object, no member, no array, empty.
      {R"(null)", std::nullopt},
      {R"([{"urls":["u"]}])", std::nullopt},
      {R"("iceServers")", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"IceServers":[{"urls":["u"]}]})", std::nullopt},
      {R"({"iceServers":null})", std::nullopt},
      {R"({"iceServers":{"urls":["u"]}})", std::nullopt},
      {R"({"iceServers":[]})", std::nullopt},
      // One unreadable entry spoils the whole list.
      {R"({"iceServers":[{"urls":["u"]},{"username":"alice"}]})", std::nullopt},
      {R"({"iceServers":[{"urls":"stun:s:1"}]})", std::nullopt},
      {R"({"iceServers":[{"urls":null}]})", std::nullopt},
      {R"({"iceServers":[{"urls":["u",5]}]})", std::nullopt},
      {R"({"iceServers":[{"urls":["u"],"username":5}]})", std::nullopt},
      {R"({"iceServers":[{"urls":["u"],"credential":false}]})", std::nullopt},
      {R"({"iceServers":[{"urls":["u"]},"stun:s:1"]})", std::nullopt},
      {R"({"iceServers":[null]})", std::nullopt},
      {R"({"iceServers":[[]]})", std::nullopt},
      {R"({"iceServers":[[["u"],"a","b","c"]]})", std::nullopt},
      {R"({"iceServers":[["u"]]})", std::nullopt},
      {R"({"iceServers":[[["u"],1]]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto payload = json::parse(c.payload);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(ice_servers_from_payload(*payload), c.expected);
  }
}

TEST(ConvertIceServer, AbsentTextsBecomeEmptyAndUrlsAreCopiedInOrder) {
  struct Case {
    IceServer server;
    RtcIceServer expected;
  };
  const Case cases[] = {
      {stun("stun:h:19302"), {{"stun:h:19302"}, "", ""}},
      {{{"turn:h:1", "turn:h:2?transport=tcp"}, "alice", "pw"},
       {{"turn:h:1", "turn:h:2?transport=tcp"}, "alice", "pw"}},
      {{{"turn:h:1"}, std::nullopt, "pw"}, {{"turn:h:1"}, "", "pw"}},
      {{{"turn:h:1"}, "alice", std::nullopt}, {{"turn:h:1"}, "alice", ""}},
      {{{}, std::nullopt, std::nullopt}, {{}, "", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert_ice_server(c.server), c.expected);
  }
}

}  // namespace
}  // namespace remote_desktop_core::network
