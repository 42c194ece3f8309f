#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote_desktop_app/shell/app_context.hpp"
#include "remote_desktop_app/shell/command_router.hpp"
#include "remote_desktop_app/shell/main_thread.hpp"
#include "remote_desktop_app/shell/shell.hpp"
#include "remote_desktop_app/shell/store_plugin.hpp"
#include "remote_desktop_core/log/capture_sink.hpp"
#include "tests/shell/fake_dispatcher.hpp"
#include "tests/shell/temp_folder.hpp"
#include "tests/shell/test_page.hpp"
#include "tests/shell/web_view_driver.hpp"
#include "tests/support/deadline.hpp"

namespace remote_desktop_app::shell {
namespace {

using namespace std::chrono_literals;
using remote_desktop_tests::EVENT_DEADLINE;
using testing::run_js;
using testing::run_until;

constexpr std::size_t CONCURRENT_CALLS = 300;

// Records the page's content-security-policy violations from document start.
constexpr const char* VIOLATION_RECORDER = R"js(
  window.violations = [];
  document.addEventListener("securitypolicyviolation",
                            (e) => window.violations.push(e.violatedDirective));
)js";

// One real window with the test page for the whole suite: starting WebKit is the slow part.
class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(init_gtk());
    folder_ = new testing::TempFolder;
    dispatcher_ = new testing::FakeDispatcher(CONCURRENT_CALLS);
    store_ = new StorePlugin(folder_->path() / "store.json");
    AppContext context = build_app_context(testing::test_page_assets());
    router_ = new CommandRouter(*dispatcher_, store_, context.capability);
    shell_ = new Shell(std::move(context), *router_);
    WebKitUserContentManager* content =
        webkit_web_view_get_user_content_manager(shell_->web_view());
    WebKitUserScript* recorder =
        webkit_user_script_new(VIOLATION_RECORDER, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, recorder);
    webkit_user_script_unref(recorder);
    shell_->show();
    ASSERT_TRUE(testing::wait_for_load(shell_->web_view(), EVENT_DEADLINE));
    ASSERT_TRUE(run_until([] { return js("return window.moduleRan === true;") == "true"; },
                          EVENT_DEADLINE));
  }

  static void TearDownTestSuite() {
    delete shell_;
    delete router_;
    delete store_;
    delete dispatcher_;
    delete folder_;
  }

  static std::string js(const std::string& body) { return run_js(shell_->web_view(), body); }

  // The outcome of one __rdInvoke call as JSON: {"ok": value} or {"rejected": [type, reason]},
  // an ArrayBuffer as {"buffer": [bytes]}.
  static std::string invoke(const std::string& command, const std::string& args_json) {
    const std::string call = "window.__rdInvoke(" + nlohmann::json(command).dump() + ", " +
                             nlohmann::json(args_json).dump() + ")";
    // Serialised in the page: an object handed back to this process has come with its keys
    // reordered.
    const std::string outcome =
        js("let o; try { const r = await " + call +
           "; o = r instanceof ArrayBuffer ? {buffer: Array.from(new Uint8Array(r))}"
           " : {ok: r}; } catch (e) { o = {rejected: [typeof e, e]}; } return JSON.stringify(o);");
    const nlohmann::json text = nlohmann::json::parse(outcome, nullptr, false);
    return text.is_string() ? text.get<std::string>() : outcome;
  }

  static testing::TempFolder* folder_;
  static testing::FakeDispatcher* dispatcher_;
  static StorePlugin* store_;
  static CommandRouter* router_;
  static Shell* shell_;
};

testing::TempFolder* BridgeTest::folder_ = nullptr;
testing::FakeDispatcher* BridgeTest::dispatcher_ = nullptr;
StorePlugin* BridgeTest::store_ = nullptr;
CommandRouter* BridgeTest::router_ = nullptr;
Shell* BridgeTest::shell_ = nullptr;

TEST_F(BridgeTest, CallsResolveWithTheParsedAnswerOrRejectWithThePlainText) {
  const struct {
    std::string command;
    std::string args;
    std::string outcome;
  } cases[] = {
      {"echo", R"({"peerId":"123-456-789","n":[1,2.5,null]})",
       R"({"ok":{"peerId":"123-456-789","n":[1,2.5,null]}})"},
      {"online", "{}", R"({"ok":"Online"})"},
      {"yes", "{}", R"({"ok":true})"},
      {"in_call", "{}", R"({"ok":null})"},
      {"fail", "{}", R"({"rejected":["string","Сначала задайте пароль доступа"]})"},
      {"nope", "{}", R"({"rejected":["string","Command nope not found"]})"},
      {"Echo", "{}", R"({"rejected":["string","Command Echo not found"]})"},
      {"echo ", "{}", R"({"rejected":["string","Command echo  not found"]})"},
      {"", "{}", R"({"rejected":["string","Command  not found"]})"},
      {"a/b?c#d%20е", "{}", R"({"rejected":["string","Command a/b?c#d%20е not found"]})"},
      // The name arrives whole: cut at its NUL it would be a command.
      {std::string("echo\0x", 6), "{}",
       R"({"rejected":["string","Command echo\u0000x not found"]})"},
      {"plugin:store|set", R"({"key":"k","value":[1,"x"]})", R"({"ok":null})"},
      {"plugin:store|get", R"({"key":"k"})", R"({"ok":[1,"x"]})"},
      {"plugin:window|close", "{}",
       R"({"rejected":["string","plugin:window|close not allowed by the capability of window main"]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(invoke(c.command, c.args), c.outcome) << c.command;
  EXPECT_EQ(dispatcher_->calls("echo"), 1u);
  EXPECT_EQ(dispatcher_->calls("a/b?c#d%20е"), 1u) << "the name arrives as the page wrote it";
}

TEST_F(BridgeTest, RawBytesArriveAsAnArrayBuffer) {
  EXPECT_EQ(invoke("bytes", R"({"bytes":[0,1,2,127,128,255]})"),
            R"({"buffer":[0,1,2,127,128,255]})");
  EXPECT_EQ(invoke("bytes", R"({"bytes":[]})"), R"({"buffer":[]})");
  // next_frame-sized answers, up to a dense 1440p picture's, arrive whole and unchanged.
  EXPECT_EQ(js(R"(
    const lengths = [];
    for (const size of [300016, 2400016]) {
      const r = await window.__rdInvoke("sized_bytes", JSON.stringify({size}));
      const b = new Uint8Array(r);
      for (let i = 0; i < b.length; ++i) if (b[i] !== (i * 31) % 251) return "differs at " + i;
      lengths.push(b.length);
    }
    return lengths;)"),
            "[300016,2400016]");
}

TEST_F(BridgeTest, ManyConcurrentCallsAreEachAnsweredOnceWithTheirOwnAnswer) {
  // The dispatcher holds every call until all are in flight, answers them in reverse order
  // from several threads, and answers each a second time, which must go nowhere.
  EXPECT_EQ(js("const n = " + std::to_string(CONCURRENT_CALLS) + R"(;
    const calls = [];
    for (let i = 0; i < n; ++i) calls.push(window.__rdInvoke("hold", JSON.stringify({i})));
    const answers = await Promise.all(calls);
    const wrong = answers.findIndex((a, i) => a === null || a.i !== i);
    return wrong === -1 ? "all " + answers.length : "wrong at " + wrong;)"),
            "\"all " + std::to_string(CONCURRENT_CALLS) + "\"");
  EXPECT_EQ(dispatcher_->calls("hold"), CONCURRENT_CALLS);
  EXPECT_EQ(invoke("yes", "{}"), R"({"ok":true})") << "the bridge still answers afterwards";
}

TEST_F(BridgeTest, AnAnswerForAPageThatIsGoneIsDroppedAndTheNewPageWorks) {
  // Criticals of GLib or WebKit (a request finished twice or after its end) fail the test.
  const GLogLevelFlags fatal = g_log_set_always_fatal(
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  js("window.__rdInvoke('later', '{}'); return null;");
  ASSERT_TRUE(run_until([] { return dispatcher_->calls("later") == 1; }, EVENT_DEADLINE));
  webkit_web_view_reload(shell_->web_view());
  ASSERT_TRUE(testing::wait_for_load(shell_->web_view(), EVENT_DEADLINE));
  ASSERT_TRUE(
      run_until([] { return js("return window.moduleRan === true;") == "true"; }, EVENT_DEADLINE));
  dispatcher_->answer_later(R"("late")");
  EXPECT_EQ(invoke("yes", "{}"), R"({"ok":true})");
  EXPECT_EQ(invoke("echo", R"({"after":"reload"})"), R"({"ok":{"after":"reload"}})");
  g_log_set_always_fatal(fatal);
}

TEST_F(BridgeTest, TheGlobalIsFrozenAndCannotBeReplaced) {
  EXPECT_EQ(js(R"(
    const before = window.__rdInvoke;
    try { window.__rdInvoke = () => Promise.resolve("fake"); } catch (e) {}
    try { delete window.__rdInvoke; } catch (e) {}
    return [window.__rdInvoke === before, Object.isFrozen(before),
            await window.__rdInvoke("online", "{}")];)"),
            R"([true,true,"Online"])");
}

TEST_F(BridgeTest, ThePolicyBlocksInlineScriptsButLetsListedOnesAndInlineStylesThrough) {
  EXPECT_EQ(js("return window.inlineRan === undefined;"), "true");
  EXPECT_EQ(js("return window.hashedRan === true;"), "true") << "its hash is in script-src";
  // WebKit names the directive that applied, script-src standing in for script-src-elem.
  EXPECT_EQ(js("return window.violations;"), R"(["script-src-elem"])");
  const std::string root = "document.getElementById('root')";
  EXPECT_EQ(js("return getComputedStyle(" + root + ").width;"), R"("123px")");
  EXPECT_EQ(js("return getComputedStyle(" + root + ").height;"), R"("45px")")
      << "the style sheet applies";
  EXPECT_EQ(js("return " + root + ".textContent;"), R"("Проверка моста")");
  // The header the document was served with.
  EXPECT_EQ(js(R"(const r = await fetch("/index.html");
                  return r.headers.get("Content-Security-Policy");)"),
            nlohmann::json(build_app_context(testing::test_page_assets()).content_security_policy)
                .dump());
}

TEST_F(BridgeTest, NavigationAwayAndNewWindowsAreRefused) {
  remote_desktop_core::log::CaptureSink log;
  const struct {
    std::string script;
    std::string line;
  } cases[] = {
      // A port WebKit does not block by itself; nothing listens there.
      {"location.href = 'http://127.0.0.1:48131/';",
       "Navigation to http://127.0.0.1:48131/ refused"},
      {"location.href = 'dalvenick://elsewhere/index.html';",
       "Navigation to dalvenick://elsewhere/index.html refused"},
      {"document.getElementById('away').click();",
       "New window for dalvenick://localhost/index.html refused"},
      {"window.open('dalvenick://localhost/index.html');",
       "New window for dalvenick://localhost/index.html refused"},
  };
  for (const auto& c : cases) {
    const std::size_t before = log.count(c.line);
    js(c.script);
    EXPECT_TRUE(run_until([&] { return log.count(c.line) == before + 1; }, EVENT_DEADLINE))
        << c.script;
  }
  // A file dropped on the view arrives as a navigation to its file URI that the view starts.
  const std::string dropped = "Navigation to file:///etc/hostname refused";
  webkit_web_view_load_uri(shell_->web_view(), "file:///etc/hostname");
  EXPECT_TRUE(run_until([&] { return log.count(dropped) == 1; }, EVENT_DEADLINE));
  // Still the same document: no load happened, and the page keeps its grants.
  EXPECT_EQ(js("return [location.href, window.moduleRan];"),
            R"(["dalvenick://localhost/index.html",true])");
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->web_view()), "dalvenick://localhost/index.html");
  EXPECT_EQ(invoke("plugin:store|keys", "{}"), R"({"ok":["k"]})");
}

}  // namespace
}  // namespace remote_desktop_app::shell
