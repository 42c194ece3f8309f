#include "remote_desktop_core/network/auth_gate/queued_frame_bytes.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <ostream>
#include <vector>

namespace remote_desktop_core::network::auth_gate {
namespace {

constexpr std::size_t BUDGET = 100;

// One step of a queue's life: the handler offers a frame of `bytes` (queued when it fits), or
// the consumer takes `bytes` frames from the front.
struct Step {
  enum Kind { offer, take } kind;
  std::size_t bytes;
  bool fits = true;  // offers only
  std::size_t held;  // after the step, as of the handler's next look
};
Step offer(std::size_t bytes, bool fits, std::size_t held) {
  return {Step::offer, bytes, fits, held};
}
Step take(std::size_t frames, std::size_t held) {
  return {Step::take, frames, true, held};
}

struct BytesCase {
  const char* name;
  std::vector<Step> steps;
};
void PrintTo(const BytesCase& c, std::ostream* out) {
  *out << c.name;
}

class QueuedFrameBytesTest : public testing::TestWithParam<BytesCase> {};

TEST_P(QueuedFrameBytesTest, AdmitsWhatFitsBesideTheFramesStillQueued) {
  QueuedFrameBytes bytes(BUDGET);
  std::deque<std::size_t> queue;  // the real queue's frame sizes
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    if (step.kind == Step::take) {
      for (std::size_t n = 0; n < step.bytes; ++n)
        queue.pop_front();
      // The handler learns of takes only when it next looks at a frame.
      ASSERT_TRUE(bytes.fits(0, queue.size())) << "step " << i;
    } else {
      const bool fits = bytes.fits(step.bytes, queue.size());
      EXPECT_EQ(fits, step.fits) << "step " << i;
      if (fits) {
        bytes.add(step.bytes);
        queue.push_back(step.bytes);
      }
    }
    EXPECT_EQ(bytes.held(), step.held) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueuedFrameBytesTest,
    testing::Values(
        BytesCase{"UnderTheBudget", {offer(40, true, 40), offer(59, true, 99)}},
        BytesCase{
            "UpToTheBudgetExactly",
            {offer(40, true, 40), offer(60, true, 100), offer(0, true, 100), offer(1, false, 100)}},
        BytesCase{"OverTheBudgetIsRefusedAndHoldsNothing",
                  {offer(40, true, 40), offer(61, false, 40), offer(60, true, 100)}},
        BytesCase{"LargerThanTheWholeBudget", {offer(BUDGET + 1, false, 0)}},
        // The consumer takes the oldest frame: its 60 bytes are free, the newer 30 still held.
        BytesCase{"TakenFramesFreeTheirBytesOldestFirst",
                  {offer(60, true, 60), offer(30, true, 90), offer(20, false, 90), take(1, 30),
                   offer(71, false, 30), offer(70, true, 100)}},
        BytesCase{
            "EmptiedQueueHoldsNothing",
            {offer(100, true, 100), offer(1, false, 100), take(1, 0), offer(100, true, 100)}}),
    [](const testing::TestParamInfo<BytesCase>& param) { return param.param.name; });

}  // namespace
}  // namespace remote_desktop_core::network::auth_gate
