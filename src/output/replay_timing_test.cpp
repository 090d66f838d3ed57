/*
 * Checks the text that compares one replay pass with the time its datagrams were recorded over,
 * and the span behind that text. Small helpers fill a RecordedSpan from nanosecond times, and
 * tables then compare the text or the span row by row. The expected pass times come from 6 ms a
 * datagram plus 500 ms, so a change to that pace changes the strings here.
 */
#include "output/replay_timing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace qps::output {
namespace {

constexpr std::int64_t MS = 1'000'000;

RecordedSpan span_of(const std::vector<std::int64_t>& times_ns) {
  RecordedSpan span;
  for (const std::int64_t time : times_ns) span.add(time);
  return span;
}

// `count` datagrams evenly over `length_ns`, from an arbitrary start.
RecordedSpan evenly(std::uint64_t count, std::int64_t length_ns) {
  RecordedSpan span;
  const std::int64_t start = std::int64_t{1'700'000'000} * 1000 * MS;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Multiplying before dividing puts the last datagram exactly at start + length_ns: for 120
    // over 2400 ms, i = 119 gives 2400 ms. The divisor is count - 1, so `count` must be 2 or more.
    span.add(start +
             length_ns * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(count - 1));
  }
  return span;
}

TEST(ReplayTiming, ComparesOnePassWithTheRecordedSpan) {
  struct Case {
    const char* name;
    RecordedSpan recorded;
    const char* expected;
  };
  // The ratio divides the longer time by the shorter: 2400 / 1220 ms gives 1.97, and 2 datagrams
  // take 2 * 6 + 500 = 512 ms, so 512 / 100 gives 5.12. A 4 ms span is shown as 0.00 and gets no
  // ratio; 5 ms is shown as 0.01 and gets one.
  const Case cases[] = {
      {"nothing", span_of({}), ""},
      {"one datagram has no span", span_of({5 * MS}), ""},
      // 120 datagrams every 6 ms, then 500 ms.
      {"faster", evenly(120, 2400 * MS),
       "recorded over 2.40 s; one replay pass takes 1.22 s: 1.97\u00d7 as fast as recorded"},
      {"slower", evenly(2, 100 * MS),
       "recorded over 0.10 s; one replay pass takes 0.51 s: 5.12\u00d7 slower than recorded"},
      {"the same pace", evenly(10, 560 * MS),
       "recorded over 0.56 s; one replay pass takes 0.56 s: as fast as recorded"},
      {"one instant", span_of({7 * MS, 7 * MS, 7 * MS}),
       "recorded over 0.00 s; one replay pass takes 0.52 s"},
      {"a burst shorter than shown", evenly(1000, 4 * MS),
       "recorded over 0.00 s; one replay pass takes 6.50 s"},
      {"the shortest span shown", evenly(2, 5 * MS),
       "recorded over 0.01 s; one replay pass takes 0.51 s: 102.40\u00d7 slower than recorded"},
      {"times that step back", span_of({3000 * MS, 1000 * MS, 2000 * MS}),
       "recorded over 2.00 s; one replay pass takes 0.52 s: 3.86\u00d7 as fast as recorded"},
      {"before the epoch", span_of({-1500 * MS, 1500 * MS}),
       "recorded over 3.00 s; one replay pass takes 0.51 s: 5.86\u00d7 as fast as recorded"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.expected, replay_timing_text(row.recorded));
  }
}

// Datagrams without times of their own count in the pass, not in the span.
TEST(ReplayTiming, SpansOnlyRealTimes) {
  // Three datagrams make a pass of 3 * 6 + 500 = 518 ms, while the two times alone give the span
  // of 1 s: 1000 / 518 is 1.93.
  RecordedSpan recorded = span_of({1000 * MS, 2000 * MS});
  recorded.add_untimed();
  EXPECT_EQ("recorded over 1.00 s; one replay pass takes 0.52 s: 1.93\u00d7 as fast as recorded",
            replay_timing_text(recorded));
  RecordedSpan one_time = span_of({1000 * MS});
  one_time.add_untimed();
  RecordedSpan no_time;
  no_time.add_untimed();
  no_time.add_untimed();
  // Both hold two datagrams, enough for a pass of 512 ms, but only one time or none, so there is
  // no span to compare with.
  for (const RecordedSpan& few : {one_time, no_time}) {
    EXPECT_EQ(
        "one replay pass takes 0.51 s; the capture holds too few times to say how long it was "
        "recorded over",
        replay_timing_text(few));
  }
}

// Times past the largest count of nanoseconds (2262) or far apart keep
// their span, whatever their precision.
TEST(ReplayTiming, SpansTimesBeyondAnyCountOfNanoseconds) {
  constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::vector<Timestamp> times;
    Precision precision;
    Duration span;
  };
  // The microsecond row comes latest time first and has to borrow a second: 3.25 - 0.75 is 2.5 s.
  // From -MOST to MOST is 2^64 - 2 seconds, which a signed difference cannot hold. In the last row
  // 2'500'000 µs on top of 5 s make 7.5 s.
  const Case cases[] = {
      {"in 2286",
       {{10'000'000'000, 0}, {10'000'000'002, 500'000'000}},
       Precision::Nanoseconds,
       {2, 500'000'000}},
      {"in 2286, in microseconds",
       {{10'000'000'003, 250'000}, {10'000'000'000, 750'000}},
       Precision::Microseconds,
       {2, 500'000'000}},
      {"longer than 64 bits of nanoseconds",
       {{-MOST, 0}, {MOST, 1}},
       Precision::Nanoseconds,
       {std::numeric_limits<std::uint64_t>::max() - 1, 1}},
      {"a fraction of more than a second",
       {{5, 2'500'000}, {5, 0}},
       Precision::Microseconds,
       {2, 500'000'000}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    RecordedSpan recorded;
    for (const Timestamp& time : row.times) recorded.add(time, row.precision);
    EXPECT_EQ(row.span, recorded.span());
  }
  RecordedSpan past;
  past.add(Timestamp{10'000'000'000, 0}, Precision::Nanoseconds);
  past.add(Timestamp{10'000'000'003, 0}, Precision::Nanoseconds);
  EXPECT_EQ("recorded over 3.00 s; one replay pass takes 0.51 s: 5.86\u00d7 as fast as recorded",
            replay_timing_text(past));
  EXPECT_EQ(3'000'000'000u, past.span_ns());
  RecordedSpan far;
  far.add(Timestamp{-MOST, 0}, Precision::Nanoseconds);
  far.add(Timestamp{MOST, 999'999'999}, Precision::Nanoseconds);
  EXPECT_EQ(std::numeric_limits<std::uint64_t>::max(), far.span_ns());
  // The span is 2^64 - 2 seconds and 999'999'999 ns, which two decimals round up to 2^64 - 1
  // seconds, the most that 64 bits hold.
  EXPECT_EQ(0u, replay_timing_text(far).find("recorded over 18446744073709551615.00 s; "));
}

}  // namespace
}  // namespace qps::output
