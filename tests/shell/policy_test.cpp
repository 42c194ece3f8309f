#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_app/shell/app_context.hpp"
#include "remote_desktop_app/shell/asset_set.hpp"
#include "remote_desktop_app/shell/content_security_policy.hpp"
#include "tests/shell/test_page.hpp"

namespace remote_desktop_app::shell {
namespace {

struct PolicyCase {
  const char* name;
  std::string_view policy;
  std::vector<std::string_view> hashes;
  std::string_view expected;
};

class CompletePolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(CompletePolicy, AppendsHashesToScriptSrcOnly) {
  const PolicyCase& c = GetParam();
  EXPECT_EQ(complete_policy(c.policy, c.hashes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompletePolicy,
    ::testing::Values(
        PolicyCase{"application_policy",
                   CONTENT_SECURITY_POLICY,
                   {"'sha256-A='", "'sha256-B='"},
                   "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
                   "'sha256-A=' 'sha256-B='; connect-src 'self' ws: wss: http: https:;"},
        PolicyCase{"no_hashes", CONTENT_SECURITY_POLICY, {}, CONTENT_SECURITY_POLICY},
        PolicyCase{"last_without_semicolon",
                   "default-src 'none'; script-src 'self'  ",
                   {"h"},
                   "default-src 'none'; script-src 'self' h  "},
        PolicyCase{"name_in_upper_case",
                   "SCRIPT-SRC 'self';img-src *",
                   {"h"},
                   "SCRIPT-SRC 'self' h;img-src *"},
        PolicyCase{"only_the_first_script_src",
                   "script-src a; script-src b",
                   {"h"},
                   "script-src a h; script-src b"},
        PolicyCase{"script_src_elem_is_another_directive",
                   "script-src-elem 'self'",
                   {"h"},
                   "script-src-elem 'self'"},
        PolicyCase{"no_script_src", "default-src 'self'", {"h"}, "default-src 'self'"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ContentType, FollowsTheExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/main.js", "text/javascript; charset=utf-8"},
      {"/assets/app.css", "text/css; charset=utf-8"},
      {"/icons/icon.png", "image/png"},
      {"/icons/logo.svg", "image/svg+xml"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/archive.html.gz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases)
    EXPECT_EQ(content_type(path), type) << path;
}

std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(RD_TEST_PAGES_DIR) + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetSet, FindsByExactPathAndGivesBackTheFileBytes) {
  const AssetSet assets = testing::test_page_assets();
  for (const std::string path : {"/index.html", "/assets/test.js", "/assets/test.css"}) {
    const Asset* asset = assets.find(path);
    ASSERT_NE(asset, nullptr) << path;
    const std::string content = source_file(path);
    ASSERT_FALSE(content.empty()) << path;
    EXPECT_EQ(asset->size, content.size());
    EXPECT_LT(asset->stored.size(), content.size() + 16) << "stored compressed";
    EXPECT_EQ(decompress(*asset), content) << path;
  }
  for (const std::string_view path :
       {"index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/assets/", "/", ""}) {
    EXPECT_EQ(assets.find(path), nullptr) << path;
  }
}

TEST(AssetSet, DamagedStreamsAreRefused) {
  const Asset& good = *testing::test_page_assets().find("/assets/test.js");
  const Asset truncated{good.path, good.stored.first(good.stored.size() - 1), good.size};
  const Asset shorter_than_recorded{good.path, good.stored, good.size + 1};
  const Asset longer_than_recorded{good.path, good.stored, good.size - 1};
  EXPECT_EQ(decompress(truncated), std::nullopt);
  EXPECT_EQ(decompress(shorter_than_recorded), std::nullopt);
  EXPECT_EQ(decompress(longer_than_recorded), std::nullopt);
}

TEST(AssetSet, HashesEveryScriptFile) {
  // openssl dgst -sha256 -binary FILE | base64, for the two script files in path order.
  const AssetSet assets = testing::test_page_assets();
  ASSERT_EQ(assets.script_hashes.size(), 2u);
  EXPECT_EQ(assets.script_hashes[0], "'sha256-TFHFeCkxIaXwzyzO/u2g25zlyyiYk5ixg83Yt5Bwmss='");
  EXPECT_EQ(assets.script_hashes[1], "'sha256-J9d+5BNrfRCYrfWJCOrvsqYof0upw9BKnN28U/hmJFg='");
  EXPECT_EQ(assets.script_hashes[0].size(), 53u);
}

TEST(AppContext, DeclaresTheOneWindowAndItsPolicy) {
  const AppContext context = build_app_context(testing::test_page_assets());
  EXPECT_EQ(context.window.title, "dalvenick-desktop");
  EXPECT_EQ(context.window.width, 900);
  EXPECT_EQ(context.window.height, 600);
  EXPECT_TRUE(context.window.resizable);
  EXPECT_EQ(context.window.start_path, "/index.html");
  EXPECT_EQ(context.version, "0.1.3");
  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
            "'sha256-TFHFeCkxIaXwzyzO/u2g25zlyyiYk5ixg83Yt5Bwmss=' "
            "'sha256-J9d+5BNrfRCYrfWJCOrvsqYof0upw9BKnN28U/hmJFg='; "
            "connect-src 'self' ws: wss: http: https:;");
  const std::vector<std::string> store_commands{"plugin:store|get", "plugin:store|set",
                                                "plugin:store|delete", "plugin:store|keys",
                                                "plugin:store|save"};
  EXPECT_EQ(context.capability.commands, store_commands);
}

TEST(AppContext, IconIsANavySquareWithFadedCornersAndALightMonitor) {
  const auto icon = build_app_context(testing::test_page_assets()).icon;
  const auto pixel = [&](int x, int y) {
    return &icon[static_cast<std::size_t>((y * 16 + x) * 4)];
  };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "corner transparent";
  EXPECT_EQ(pixel(8, 0)[3], 255) << "edge opaque";
  EXPECT_GT(pixel(1, 1)[3], 0);
  EXPECT_LT(pixel(1, 1)[3], 255) << "corner partly transparent";
  EXPECT_EQ(std::vector<std::uint8_t>(pixel(8, 14), pixel(8, 14) + 3),
            (std::vector<std::uint8_t>{0x1A, 0x2A, 0x44}));
  EXPECT_GT(pixel(2, 5)[0], 0xC0) << "monitor frame light";
  std::size_t navy = 0;
  for (int i = 0; i < 256; ++i) {
    navy += icon[i * 4] == 0x1A && icon[i * 4 + 1] == 0x2A && icon[i * 4 + 2] == 0x44;
  }
  EXPECT_GT(navy, 128u) << "navy dominates";
}

}  // namespace
}  // namespace remote_desktop_app::shell
