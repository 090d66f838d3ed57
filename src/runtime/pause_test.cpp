/*
 * Checks the rounding of pause deadlines against a table and the real sleep against the clock. The
 * table calls pause_deadline with made-up instants and never sleeps, so its results can be
 * compared exactly; the sleeping test can only check the lower bound, since a pause may end late.
 */
#include "runtime/pause.hpp"

#include <gtest/gtest.h>

namespace qps {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct DeadlineCase {
  nanoseconds since_origin;
  nanoseconds duration;
  nanoseconds expected_since_origin;
};

// In the third row 10.999 ms plus 5 ms is 15.999 ms, which rises to 16 ms; the second row's
// 15.000001 ms rises to the same tick.
constexpr DeadlineCase DEADLINE_CASES[] = {
    // On the grid already: no rounding.
    {milliseconds(10), milliseconds(5), milliseconds(15)},
    // Just past a tick: the end moves to the next whole millisecond.
    {milliseconds(10) + nanoseconds(1), milliseconds(5), milliseconds(16)},
    {milliseconds(10) + microseconds(999), milliseconds(5), milliseconds(16)},
    {nanoseconds(0), milliseconds(500), milliseconds(500)},
    {microseconds(300), milliseconds(500), milliseconds(501)},
    {nanoseconds(0), nanoseconds(0), nanoseconds(0)},
};

TEST(PauseDeadline, RaisesToNextWholeMillisecondNeverEarly) {
  const EventLoop::Clock::time_point origin{std::chrono::seconds(1000)};
  for (const DeadlineCase& row : DEADLINE_CASES) {
    SCOPED_TRACE(row.since_origin.count());
    const auto now = origin + row.since_origin;
    const auto deadline = pause_deadline(origin, now, row.duration);
    EXPECT_EQ(row.expected_since_origin, deadline - origin);
    EXPECT_GE(deadline, now + row.duration);
  }
}

TEST(Pause, NeverEndsBeforeItsDuration) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop);
  for (int i = 0; i < 5; ++i) {
    const auto begun = EventLoop::Clock::now();
    pause(*loop, milliseconds(2));
    EXPECT_GE(EventLoop::Clock::now() - begun, milliseconds(2));
  }
}

}  // namespace
}  // namespace qps
