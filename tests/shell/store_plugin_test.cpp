#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "remote_desktop_app/shell/store_plugin.hpp"
#include "tests/shell/recording_sink.hpp"
#include "tests/shell/temp_folder.hpp"

namespace remote_desktop_app::shell {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSink;
using Answer = RecordingSink::Answer;

class StorePluginTest : public ::testing::Test {
 protected:
  static Answer call(StorePlugin& store, std::string_view command, std::string_view args) {
    RecordingSink sink;
    EXPECT_TRUE(store.call(command, args, sink)) << command;
    const auto answers = sink.answers();
    EXPECT_EQ(answers.size(), 1u) << command << " " << args;
    return answers.empty() ? Answer{} : answers.front();
  }

  std::string file_text() const {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_file(std::string_view text) const {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }

  testing::TempFolder folder_;
  const fs::path file_ = folder_.path() / "vantu" / "store.json";
};

TEST_F(StorePluginTest, KeepsValuesSavesThemAndReadsThemBack) {
  {
    StorePlugin store(file_);
    const std::pair<std::pair<std::string_view, std::string_view>, Answer> steps[] = {
        {{"keys", "{}"}, RecordingSink::json_answer("[]")},
        {{"set", R"({"key":"b","value":{"x":[true,null]}})"}, RecordingSink::json_answer("null")},
        {{"set", R"({"key":"a","value":1})"}, RecordingSink::json_answer("null")},
        {{"set", R"({"key":"a","value":"ж"})"}, RecordingSink::json_answer("null")},
        {{"get", R"({"key":"a"})"}, RecordingSink::json_answer(R"("ж")")},
        {{"get", R"({"key":"missing"})"}, RecordingSink::json_answer("null")},
        {{"keys", "{}"}, RecordingSink::json_answer(R"(["a","b"])")},
        {{"delete", R"({"key":"a"})"}, RecordingSink::json_answer("true")},
        {{"delete", R"({"key":"a"})"}, RecordingSink::json_answer("false")},
        {{"keys", "{}"}, RecordingSink::json_answer(R"(["b"])")},
    };
    for (const auto& [request, expected] : steps) {
      EXPECT_EQ(call(store, request.first, request.second), expected)
          << request.first << " " << request.second;
    }
    EXPECT_FALSE(fs::exists(file_)) << "nothing written before save";
    EXPECT_EQ(call(store, "save", "{}"), RecordingSink::json_answer("null"));
  }
  EXPECT_EQ(file_text(), "{\n  \"b\": {\n    \"x\": [\n      true,\n      null\n    ]\n  }\n}");
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));

  StorePlugin reopened(file_);
  EXPECT_EQ(call(reopened, "get", R"({"key":"b"})"),
            RecordingSink::json_answer(R"({"x":[true,null]})"));
}

TEST_F(StorePluginTest, RejectsBadArgumentsWithoutChangingAnything) {
  StorePlugin store(file_);
  const std::pair<std::pair<std::string_view, std::string_view>, std::string_view> cases[] = {
      {{"get", "{}"}, "invalid args `key` for command `get`: command get missing required key key"},
      {{"get", R"({"key":5})"},
       "invalid args `key` for command `get`: invalid type: integer `5`, expected a string"},
      {{"get", R"({"Key":"a"})"},
       "invalid args `key` for command `get`: command get missing required key key"},
      {{"set", R"({"key":"a"})"},
       "invalid args `value` for command `set`: command set missing required key value"},
      {{"delete", "[]"},
       "invalid args `key` for command `delete`: invalid type: sequence, expected a map"},
      {{"set", "{"},
       "invalid args `key` for command `set`: EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& [request, text] : cases) {
    EXPECT_EQ(call(store, request.first, request.second),
              RecordingSink::rejection(std::string(text)))
        << request.first << " " << request.second;
  }
  EXPECT_EQ(call(store, "keys", "{}"), RecordingSink::json_answer("[]"));
}

TEST_F(StorePluginTest, UnknownCommandsAreLeftToTheCaller) {
  StorePlugin store(file_);
  RecordingSink sink;
  for (const std::string_view command : {"clear", "GET", "get ", "", "plugin:store|get"}) {
    EXPECT_FALSE(store.call(command, "{}", sink)) << command;
  }
  EXPECT_TRUE(sink.answers().empty());
}

TEST_F(StorePluginTest, ADamagedFileFailsEveryCallAndIsLeftAlone) {
  for (const std::string_view text : {"{\"a\": 1", "[1, 2]", "\"text\""}) {
    write_file(text);
    StorePlugin store(file_);
    for (const auto& [command, args] :
         {std::pair{"get", R"({"key":"a"})"}, std::pair{"set", R"({"key":"a","value":2})"},
          std::pair{"save", "{}"}}) {
      const Answer answer = call(store, command, args);
      EXPECT_EQ(answer.kind, Answer::Kind::reject) << text << " " << command;
      EXPECT_TRUE(answer.text.starts_with("store " + file_.string() + " is damaged: "))
          << answer.text;
    }
    EXPECT_EQ(file_text(), text);
  }
}

TEST_F(StorePluginTest, AFailedSaveIsReportedAndKeepsTheOldFile) {
  write_file(R"({"a": 1})");
  StorePlugin store(file_);
  EXPECT_EQ(call(store, "set", R"({"key":"a","value":2})"), RecordingSink::json_answer("null"));
  // A folder where the temporary file would go makes the write fail.
  fs::create_directories(file_.string() + ".tmp");
  const Answer answer = call(store, "save", "{}");
  EXPECT_EQ(answer.kind, Answer::Kind::reject);
  EXPECT_TRUE(answer.text.starts_with("cannot save store " + file_.string() + ": ")) << answer.text;
  EXPECT_EQ(file_text(), R"({"a": 1})");
}

}  // namespace
}  // namespace remote_desktop_app::shell
