/*
 * Checks the schedule arithmetic at its edges: steps back, absent times, saturation, rounding and
 * the stall limit. The timeline cases are a table of plain nanosecond counts that the two helpers
 * turn into CaptureTime values and run through a fresh timeline; the other tests call the
 * functions directly with values worked out by hand.
 */
#include "play/play_schedule.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qps::play {
namespace {

using std::chrono::milliseconds;
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

// A time of `ns` nanoseconds since the epoch, before it too.
CaptureTime at_ns(std::int64_t ns) {
  constexpr std::int64_t BILLION = 1'000'000'000;
  // Division truncates towards zero, so a negative remainder borrows one second to keep ns within
  // 0 to 999,999,999: -7 becomes second -1 and 999,999,993 ns.
  const std::int64_t below = ns % BILLION < 0 ? 1 : 0;
  return {ns / BILLION - below, static_cast<std::uint32_t>(ns % BILLION + below * BILLION)};
}

// The offsets a pass gives datagrams captured at `times` (nullopt: no time).
std::vector<std::int64_t> offsets_of(const std::vector<std::optional<std::int64_t>>& times) {
  // A new timeline for each list, since the origin and the latest offset persist between calls to
  // add.
  CaptureTimeline timeline;
  std::vector<std::int64_t> offsets;
  offsets.reserve(times.size());
  for (const auto& time : times) {
    offsets.push_back(timeline.add(time ? std::optional(at_ns(*time)) : std::nullopt).count());
  }
  return offsets;
}

struct TimelineCase {
  const char* what;
  std::vector<std::optional<std::int64_t>> times;
  std::vector<std::int64_t> offsets;
};

// In the row 100, 50, 80, 130 the offset is a running maximum: 50 and 80 lie before the origin and
// stay at 0, and 130 gives 30, not 80 as it would if counted from the step back to 50.
TEST(CaptureTimeline, GapsFollowTheCaptureNeverBackwards) {
  const TimelineCase cases[] = {
      {"forwards", {1000, 1500, 4000}, {0, 500, 3000}},
      {"the first time is the origin, whatever it is", {-7, -2}, {0, 5}},
      {"equal times", {10, 10, 10}, {0, 0, 0}},
      {"a step back is a gap of zero; the capture's clock goes on from its latest time",
       {100, 50, 80, 130},
       {0, 0, 0, 30}},
      {"earlier than the first time", {100, 40, 110}, {0, 0, 10}},
      {"no time takes the previous one's", {100, std::nullopt, 130}, {0, 0, 30}},
      {"no time at the start", {std::nullopt, 100, 150}, {0, 0, 50}},
      {"from the earliest to the latest time there is", {MIN, MAX}, {0, MAX}},
      {"saturates instead of wrapping", {0, MAX, 0, MAX}, {0, MAX, MAX, MAX}},
  };
  for (const TimelineCase& row : cases) {
    // Names the row in a failure's output, as the rows share one assertion.
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.offsets, offsets_of(row.times));
  }
}

TEST(CaptureTimeline, TimesPastTheNanosecondRangeKeepTheirGaps) {
  // 2302-01-01 and later: seconds since the epoch past what 64 bits of
  // nanoseconds hold, 10 ms apart.
  constexpr std::int64_t YEAR_2302 = 10'382'400'000;
  CaptureTimeline timeline;
  for (std::int64_t i = 0; i < 30; ++i) {
    const CaptureTime time{YEAR_2302 + i / 100, static_cast<std::uint32_t>(i % 100 * 10'000'000)};
    EXPECT_EQ(milliseconds(10 * i), timeline.add(time));
  }
  // From a given origin, as for an offset from the capture's first record.
  CaptureTimeline from_origin(CaptureTime{YEAR_2302, 0});
  // Five seconds before the given origin would be -5 s; the offset starts at 0 and never falls
  // below it.
  EXPECT_EQ(Nanoseconds(0), from_origin.add(CaptureTime{YEAR_2302 - 5, 0}));
  EXPECT_EQ(std::chrono::seconds(7), from_origin.add(CaptureTime{YEAR_2302 + 7, 0}));
  // Ages apart: saturated, never wrapped.
  CaptureTimeline far;
  (void)far.add(CaptureTime{MIN, 0});
  // Here the subtraction of the seconds already overflows, before any conversion to nanoseconds.
  EXPECT_EQ(Nanoseconds(MAX), far.add(CaptureTime{MAX, 999'999'999}));
}

TEST(CaptureTime, FromEitherPrecisionWithAWholeSecondCarried) {
  const CaptureTime micro = capture_time(Timestamp{5, 250'000}, Precision::Microseconds);
  EXPECT_EQ(5, micro.seconds);
  EXPECT_EQ(250'000'000u, micro.ns);
  // 3,000,000,001 ns is 3 whole seconds and 1 ns, so second 5 becomes 8.
  const CaptureTime carried = capture_time(Timestamp{5, 3'000'000'001u}, Precision::Nanoseconds);
  EXPECT_EQ(8, carried.seconds);
  EXPECT_EQ(1u, carried.ns);
  // Two seconds carried onto the largest count stop at the maximum.
  EXPECT_EQ(MAX, capture_time(Timestamp{MAX, 2'000'000'000u}, Precision::Nanoseconds).seconds);
}

TEST(DueTime, FromTheAnchorAtTheSpeedNeverEarly) {
  using ns = Nanoseconds;
  EXPECT_EQ(ns(1'000'500), due_time(ns(1'000'000), ns(500), 1.0));
  // Twice the speed halves the offset to 250 ns; half the speed, below, doubles it to 1000 ns.
  EXPECT_EQ(ns(1'000'250), due_time(ns(1'000'000), ns(500), 2.0));
  EXPECT_EQ(ns(1'001'000), due_time(ns(1'000'000), ns(500), 0.5));
  // 1000 / 3 is 333.33: rounded up, never down.
  EXPECT_EQ(ns(334), due_time(ns(0), ns(1000), 3.0));
  // One anchor, no sum of rounded gaps: an hour in 1 ms steps lands exactly.
  EXPECT_EQ(ns(5) + std::chrono::hours(1), due_time(ns(5), std::chrono::hours(1), 1.0));
  // At speed 1 only adding the anchor saturates; at 0.001 the scaling already exceeds 2^63.
  EXPECT_EQ(ns(MAX), due_time(ns(10), ns(MAX), 1.0));
  EXPECT_EQ(ns(MAX), due_time(ns(10), ns(MAX), 0.001));
}

TEST(ScheduleShift, OnlyAStallOverTheLimitMovesTheRest) {
  using ns = Nanoseconds;
  const ns due(1'000'000'000);
  EXPECT_EQ(ns(0), schedule_shift(due, due - milliseconds(5)));
  EXPECT_EQ(ns(0), schedule_shift(due, due));
  // A delay of exactly the limit does not count as a stall; one nanosecond more shifts by the
  // whole delay, not just by the excess.
  EXPECT_EQ(ns(0), schedule_shift(due, due + STALL_LIMIT));
  EXPECT_EQ(STALL_LIMIT + ns(1), schedule_shift(due, due + STALL_LIMIT + ns(1)));
  EXPECT_EQ(milliseconds(1000), schedule_shift(due, due + milliseconds(1000)));
}

}  // namespace
}  // namespace qps::play
