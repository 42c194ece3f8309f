// The program itself, started as a user would, on the paths that need no window.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "remote_desktop_app/signaling_url.hpp"
#include "tests/e2e/driver_process.hpp"
#include "tests/shell/temp_folder.hpp"

namespace remote_desktop_app {
namespace {

using remote_desktop_core::e2e::DriverProcess;
using shell::testing::TempFolder;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SignalingUrlTest, EnvironmentOrTheBuiltInDefault) {
  const struct {
    const char* value;  // nullptr: unset
    std::string url;
  } cases[] = {
      {nullptr, "wss://signal.vantu.example/vantu/ws"},
      {"", ""},
      {" ws://127.0.0.1:8765/vantu/ws ", " ws://127.0.0.1:8765/vantu/ws "},
      {"not a url", "not a url"},
      {"ws://\xff/", "wss://signal.vantu.example/vantu/ws"},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("SIGNALING_URL");
    } else {
      setenv("SIGNALING_URL", c.value, 1);
    }
    EXPECT_EQ(signaling_url_from_env(), c.url) << (c.value ? c.value : "(unset)");
  }
  unsetenv("SIGNALING_URL");
}

TEST(SignalingUrlTest, AnUnusableUrlIsNamedWithWhatIsWrong) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"wss://signal.vantu.example/vantu/ws", std::nullopt},
      {"ws://127.0.0.1:8765/vantu/ws", std::nullopt},
      {"ws://[::1", R"(SIGNALING_URL "ws://[::1" не подходит: invalid URL: the `[` of an IP )"
                    "address is never closed by `]`"},
      {"not a url",
       R"(SIGNALING_URL "not a url" не подходит: invalid URL: it contains a space at position 4)"},
      {"", R"(SIGNALING_URL "" не подходит: invalid URL: the value is empty)"},
      {"http://host/",
       R"(SIGNALING_URL "http://host/" не подходит: unsupported URL scheme `http`)"},
      {"host:8765", R"(SIGNALING_URL "host:8765" не подходит: invalid URL: it does not begin )"
                    "with a scheme such as ws:// or wss://"},
      {"ws://host\n", R"(SIGNALING_URL "ws://host\n" не подходит: invalid URL: it contains a )"
                      "control character at position 10"},
  };
  for (const auto& [url, warning] : cases)
    EXPECT_EQ(signaling_url_warning(url), warning) << url;
}

// A malformed SIGNALING_URL is told once, as the program starts, before anything connects.
TEST(ProgramTest, MalformedSignalingUrlIsLoggedOnceAtStartUp) {
  TempFolder folder;
  DriverProcess program(REMOTE_DESKTOP_APP_PATH, {},
                        {"APPDATA=" + folder.path().string(), "DISPLAY=:87", "NO_COLOR=1",
                         "SIGNALING_URL=ws//127.0.0.1:8765"});
  EXPECT_EQ(program.finish(), 101);
  const std::string line =
      " WARN remote_desktop_app: SIGNALING_URL \"ws//127.0.0.1:8765\" не подходит: invalid URL: "
      "it does not begin with a scheme such as ws:// or wss://\n";
  const std::string log = program.log();
  const std::size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

// The identity is loaded before any display is opened: a corrupt file ends the program with
// status 1 and one line, and the file stays as it was.
TEST(ProgramTest, UnreadableIdentityEndsWithStatusOne) {
  TempFolder folder;
  std::filesystem::create_directories(folder.path() / "vantu");
  const auto identity = folder.path() / "vantu" / "identity.json";
  std::ofstream(identity) << "{\"session_id\": ";
  DriverProcess program(REMOTE_DESKTOP_APP_PATH, {},
                        {"APPDATA=" + folder.path().string(), "DISPLAY=:87", "NO_COLOR=1"});
  EXPECT_EQ(program.finish(), 1);
  const std::string line = program.errors();
  EXPECT_TRUE(
      line.starts_with("Не удалось прочитать конфиг Vantu: Connection error: Конфиг "
                       "повреждён: "))
      << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(file_text(identity), "{\"session_id\": ");
}

// Without a display the identity has been created and the program ends with status 101.
TEST(ProgramTest, MissingDisplayEndsWithStatus101) {
  TempFolder folder;
  DriverProcess program(REMOTE_DESKTOP_APP_PATH, {},
                        {"APPDATA=" + folder.path().string(), "DISPLAY=:87", "NO_COLOR=1"});
  EXPECT_EQ(program.finish(), 101);
  EXPECT_NE(program.errors().find("Failed to setup app: cannot open display: :87\n"),
            std::string::npos)
      << program.errors();
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "vantu" / "identity.json"));
  EXPECT_NE(program.log().find("Создана новая личность: "), std::string::npos) << program.log();
}

// The page bridge is looked for beside the program only: a copy of the program without it ends
// before any window, with status 1 and one line that names the file; with the build's
// web-extensions folder beside it, the copy goes on to the display.
TEST(ProgramTest, APageBridgeMissingBesideTheProgramEndsWithStatusOne) {
  namespace fs = std::filesystem;
  const fs::path built = REMOTE_DESKTOP_APP_PATH;
  enum class Beside { nothing, an_empty_folder, the_build_s_folder };
  for (const Beside beside :
       {Beside::nothing, Beside::an_empty_folder, Beside::the_build_s_folder}) {
    SCOPED_TRACE(static_cast<int>(beside));
    TempFolder folder;
    const fs::path program = folder.path() / built.filename();
    fs::copy_file(built, program);
    if (beside == Beside::an_empty_folder)
      fs::create_directory(folder.path() / "web-extensions");
    if (beside == Beside::the_build_s_folder)
      fs::copy(built.parent_path() / "web-extensions", folder.path() / "web-extensions");
    DriverProcess run(
        program.string(), {},
        {"APPDATA=" + (folder.path() / "home").string(), "DISPLAY=:87", "NO_COLOR=1"});
    if (beside == Beside::the_build_s_folder) {
      EXPECT_EQ(run.finish(), 101);
      EXPECT_EQ(run.errors(), "Failed to setup app: cannot open display: :87\n");
      continue;
    }
    EXPECT_EQ(run.finish(), 1);
    EXPECT_EQ(run.errors(),
              "The page bridge cannot be loaded: " +
                  (folder.path() / "web-extensions" / "librd_page_bridge.so").string() +
                  " is missing; the program needs the web-extensions folder of its "
                  "build beside it\n");
  }
}

}  // namespace
}  // namespace remote_desktop_app
