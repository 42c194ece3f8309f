// Round trips of page calls through the window shell's IPC bridge in a real WebKitGTK window:
// a tiny JSON answer, and raw-bytes answers the size of a 1080p JPEG frame (next_frame) and of
// 1 MB, each answered from a worker thread as the runtime's command tasks do. The page times
// every call itself; the reported time is the median, with the 90th percentile and the mean
// as counters. WebKit gives the page whole milliseconds only, so the median and percentile are
// whole numbers and the mean carries the finer figure. Without DISPLAY it starts its own Xvfb.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote_desktop_app/shell/app_context.hpp"
#include "remote_desktop_app/shell/command_router.hpp"
#include "remote_desktop_app/shell/exit_status.hpp"
#include "remote_desktop_app/shell/main_thread.hpp"
#include "remote_desktop_app/shell/shell.hpp"
#include "tests/shell/fake_dispatcher.hpp"
#include "tests/shell/test_page.hpp"
#include "tests/shell/web_view_driver.hpp"

extern char** environ;

namespace shell = remote_desktop_app::shell;
using namespace std::chrono_literals;

namespace {

constexpr int CALLS = 200;

shell::Shell* window = nullptr;

pid_t xvfb = -1;

// Xvfb on a free display number, which it reports through -displayfd.
void start_own_display() {
  int fds[2];
  if (pipe(fds) != 0)
    std::abort();
  std::string fd = std::to_string(fds[1]);
  const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                        "1920x1080x24", "-nolisten",  "tcp",      nullptr};
  if (posix_spawnp(&xvfb, "Xvfb", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    std::exit(1);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  close(fds[0]);
  setenv("DISPLAY", (":" + number).c_str(), 1);
}

void round_trips(benchmark::State& state, const std::string& command, const std::string& args) {
  const std::string body = "const n = " + std::to_string(CALLS) + "; const times = [];" +
                           "for (let i = 0; i < n; ++i) { const t = performance.now();" +
                           "await window.__rdInvoke(" + nlohmann::json(command).dump() + ", " +
                           nlohmann::json(args).dump() +
                           "); times.push(performance.now() - t); }"
                           "return times;";
  for (auto _ : state) {
    const std::string result = shell::testing::run_js(window->web_view(), body, 120s);
    std::vector<double> times = nlohmann::json::parse(result).get<std::vector<double>>();
    std::sort(times.begin(), times.end());
    double total = 0;
    for (double t : times)
      total += t;
    const double median = times[times.size() / 2];
    state.SetIterationTime(median / 1000.0);
    state.counters["median_ms"] = median;
    state.counters["p90_ms"] = times[times.size() * 9 / 10];
    state.counters["mean_ms"] = total / static_cast<double>(times.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0')
    start_own_display();
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  shell::init_gtk_or_exit();

  shell::testing::FakeDispatcher dispatcher;
  shell::AppContext context = shell::build_app_context(shell::testing::test_page_assets());
  context.identifier += ".bench";
  shell::CommandRouter router(dispatcher, nullptr, context.capability);
  shell::Shell shell_window(std::move(context), router);
  window = &shell_window;
  shell_window.show();
  if (!shell::testing::wait_for_load(shell_window.web_view(), 30s)) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }

  benchmark::RegisterBenchmark("BridgeRoundTrip/json_null", round_trips, "in_call", "{}")
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BridgeRoundTrip/json_from_worker", round_trips, "yes", "{}")
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BridgeRoundTrip/frame_300KB", round_trips, "sized_bytes",
                               R"({"size":300016})")
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BridgeRoundTrip/bytes_1MB", round_trips, "sized_bytes",
                               R"({"size":1048576})")
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  // The web view's processes end with ours.
  shell::exit_process(0);
}
