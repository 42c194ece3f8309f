// Capture of a 1920x1080 X screen through the shared-memory capturer, on an Xvfb of its own, the
// frames given back as the pipeline does. Before every frame either one pixel changes (the
// damage wait, the server's copy of the changed rows into shared memory and their copy into the
// frame's buffer) or the whole screen does (the same for every row). Reported: milliseconds per
// frame and frames per second, median of the repetitions.
#include <benchmark/benchmark.h>

#include "remote_desktop_core/capture/x11_capturer.hpp"
#include "tests/support/private_x_server.hpp"

namespace {

using namespace remote_desktop_core;

void BM_CaptureChangingScreen(benchmark::State& state, bool whole) {
  static test::PrivateXServer server("1920x1080x24");
  auto capturer = capture::open_x11_capture({.display = server.name()});
  if (!capturer) {
    state.SkipWithError(capturer.error().text().c_str());
    return;
  }
  std::uint32_t colour = 0;
  for (auto _ : state) {
    ++colour;
    if (whole)
      server.fill_root(0, 0, 1920, 1080, colour & 0xFFFFFF);
    else
      server.fill_root(static_cast<int>(colour % 1920), 0, 1, 1, colour & 0xFFFFFF);
    auto frame = (*capturer)->capture_frame();
    if (!frame) {
      state.SkipWithError(frame.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame->data.data());
    (*capturer)->give_back(std::move(*frame));
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_CaptureChangingScreen, one_pixel, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_CaptureChangingScreen, whole_screen, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
