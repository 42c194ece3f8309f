#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_app/shell/app_context.hpp"
#include "remote_desktop_app/shell/command_router.hpp"
#include "tests/shell/recording_sink.hpp"
#include "tests/shell/temp_folder.hpp"
#include "tests/shell/test_page.hpp"

namespace remote_desktop_app::shell {
namespace {

using testing::RecordingSink;

// Knows one command, "echo", answered within the call; records every name it is asked about.
class EchoDispatcher final : public commands::Dispatcher {
 public:
  bool dispatch(std::string_view name, std::string args_json,
                std::shared_ptr<commands::AnswerSink> sink) override {
    names.emplace_back(name);
    if (name != "echo")
      return false;
    sink->json(std::move(args_json));
    return true;
  }
  std::vector<std::string> names;
};

struct RouteCase {
  const char* name;
  std::string command;
  bool own_content;
  std::vector<std::string> granted;  // empty: the application's capability
  RecordingSink::Answer expected;
  bool reaches_dispatcher;
};

class Route : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Route, AnswersEachCallOnce) {
  const RouteCase& c = GetParam();
  Capability capability = build_app_context(testing::test_page_assets()).capability;
  if (!c.granted.empty())
    capability.commands = c.granted;
  const testing::TempFolder folder;
  StorePlugin store(folder.path() / "store.json");
  EchoDispatcher dispatcher;
  CommandRouter router(dispatcher, &store, capability);
  const auto sink = std::make_shared<RecordingSink>();
  router.route(c.command, R"({"key":"k"})", c.own_content, sink);
  EXPECT_EQ(sink->answers(), std::vector{c.expected});
  EXPECT_EQ(dispatcher.names,
            c.reaches_dispatcher ? std::vector{c.command} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Route,
    ::testing::Values(
        RouteCase{"application_command",
                  "echo",
                  true,
                  {},
                  RecordingSink::json_answer(R"({"key":"k"})"),
                  true},
        RouteCase{"application_command_needs_no_grant",
                  "echo",
                  false,
                  {},
                  RecordingSink::json_answer(R"({"key":"k"})"),
                  true},
        RouteCase{"unknown_application_command",
                  "nope",
                  true,
                  {},
                  RecordingSink::rejection("Command nope not found"),
                  true},
        RouteCase{"granted_plugin_command",
                  "plugin:store|get",
                  true,
                  {},
                  RecordingSink::json_answer("null"),
                  false},
        RouteCase{"plugin_command_from_foreign_content",
                  "plugin:store|get",
                  false,
                  {},
                  RecordingSink::rejection(
                      "plugin:store|get not allowed by the capability of window main"),
                  false},
        RouteCase{"plugin_command_not_granted",
                  "plugin:store|delete",
                  true,
                  {"plugin:store|get"},
                  RecordingSink::rejection(
                      "plugin:store|delete not allowed by the capability of window main"),
                  false},
        RouteCase{"plugin_command_that_does_not_exist",
                  "plugin:store|clear",
                  true,
                  {},
                  RecordingSink::rejection(
                      "plugin:store|clear not allowed by the capability of window main"),
                  false},
        RouteCase{"granted_but_unknown_plugin",
                  "plugin:window|close",
                  true,
                  {"plugin:window|close"},
                  RecordingSink::rejection("Command plugin:window|close not found"),
                  false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace remote_desktop_app::shell
