// Capture of a 1920x1080 X screen through the shared-memory capturer, on an Xvfb of its own.
// Before every frame one pixel changes, so each call copies the whole screen (the damage wait,
// the server's copy into shared memory, and the two copies into the frame and the last pixels).
// Reported: milliseconds per frame and frames per second, median of the repetitions.
#include <benchmark/benchmark.h>

#include "remote_desktop_core/capture/x11_capturer.hpp"
#include "tests/support/private_x_server.hpp"

namespace {

using namespace remote_desktop_core;

void BM_CaptureChangingScreen(benchmark::State& state) {
  static test::PrivateXServer server("1920x1080x24");
  auto capturer = capture::open_x11_capture({.display = server.name()});
  if (!capturer) {
    state.SkipWithError(capturer.error().text().c_str());
    return;
  }
  std::uint32_t colour = 0;
  for (auto _ : state) {
    ++colour;
    server.fill_root(static_cast<int>(colour % 1920), 0, 1, 1, colour & 0xFFFFFF);
    auto frame = (*capturer)->capture_frame();
    if (!frame) {
      state.SkipWithError(frame.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame->data.data());
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1920 * 1080 * 4);
}
BENCHMARK(BM_CaptureChangingScreen)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
