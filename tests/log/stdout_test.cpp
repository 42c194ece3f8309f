#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string run_emitter(const std::string& env_prefix) {
  const std::string cmd = env_prefix + " " + LOG_EMIT_PATH;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << cmd;
  return out;
}

TEST(LogStdoutTest, ColoursFollowNoColor) {
  struct Case {
    const char* env;
    bool coloured;
  };
  const Case cases[] = {
      {"env -u NO_COLOR", true},
      {"env NO_COLOR=", true},
      {"env NO_COLOR=1", false},
      {"env NO_COLOR=false", false},
  };
  for (const auto& c : cases) {
    const std::string out = run_emitter(c.env);
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured) << c.env << ": " << out;
    EXPECT_NE(out.find("remote_desktop_core::connection: Session disconnected\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("remote_desktop_app::commands::connection: debug line\n"), std::string::npos);
    EXPECT_EQ(out.find("foreign"), std::string::npos);
    // Exactly two lines.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  }
}

}  // namespace
