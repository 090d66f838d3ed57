/*
 * Checks the parsers against tables of texts, where nullopt marks a text that must be refused, and
 * the formatters against exact strings. Wall-clock times are parsed against a fixed now instead of
 * the real clock, and in a fixed zone, so the results do not depend on when or where the tests
 * run.
 */
#include "play/play_time.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace qps::play {
namespace {

constexpr std::int64_t BILLION = 1'000'000'000;
// 2026-12-17 12:00:00 UTC.
constexpr std::int64_t NOW_S = 1'797'508'800;

// The refused rows cover a field of 60 after the first, a fourth field, a point without digits on
// either side, a tenth decimal, a sign, a trailing unit and a number too large for 64 bits.
TEST(PlayTime, OffsetsInSecondsOrClockForm) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ns;
  };
  const Case cases[] = {
      {"0", 0},
      {"90", 90 * BILLION},
      {"2.5", 2'500'000'000},
      {"1:30", 90 * BILLION},
      {"1:02:03.25", 3723 * BILLION + 250'000'000},
      {"0.000000001", 1},
      {"100:00", 6000 * BILLION},
      {"1:60", std::nullopt},
      {"1:2:60", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1.0000000001", std::nullopt},
      {"-1", std::nullopt},
      {"1s", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    const auto offset = parse_offset(row.text);
    EXPECT_EQ(row.ns, offset ? std::optional(offset->count()) : std::nullopt);
  }
}

TEST(PlayTime, WallTimesInEveryForm) {
  // The local forms in a zone of our choosing, as the machine's may be any.
  const char* was = ::getenv("TZ");
  // Copied into a string, because the pointer getenv returned may no longer hold the old value
  // once setenv has run.
  const std::optional<std::string> saved =
      was != nullptr ? std::optional(std::string(was)) : std::nullopt;
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;  // since the epoch
    std::int64_t ns = 0;
  };
  // 20:00 UTC is eight hours after now, and the rows with +01:00 and -04:30 name that same
  // instant. In the local rows 12:59:59 passed a second ago and 13:00:00 is exactly now, so both
  // mean tomorrow.
  const Case cases[] = {
      {"2026-12-17T20:00:00Z", NOW_S + 8 * 3600L},
      {"2026-12-17t20:00:00.25z", NOW_S + 8 * 3600L, 250'000'000},
      {"2026-12-17 21:00:00+01:00", NOW_S + 8 * 3600L},
      {"2026-12-17T15:30:00-04:30", NOW_S + 8 * 3600L},
      {"2024-02-29T00:00:00Z", 1'709'164'800},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-17T24:00:00Z", std::nullopt},
      {"2026-12-17T20:00:00", std::nullopt},
      {"@1797537600", NOW_S + 8 * 3600L},
      {"@1797537600.5", NOW_S + 8 * 3600L, 500'000'000},
      {"@-1", std::nullopt},
      {"@", std::nullopt},
      // Local (13:00 at noon UTC), today's while it is ahead, else tomorrow's.
      {"14:00:00", NOW_S + 3600},
      {"13:30:00.5", NOW_S + 1800, 500'000'000},
      {"12:59:59", NOW_S + 24 * 3600L - 1},
      {"13:00:00", NOW_S + 24 * 3600L},
      {"1:00:00", std::nullopt},
      {"25:00:00", std::nullopt},
      {"noon", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    const auto ns = parse_wall_time(row.text, NOW_S * BILLION);
    // EXPECT and not ASSERT: a failed row must not leave the test before the zone is put back
    // below.
    EXPECT_EQ(row.seconds ? std::optional(*row.seconds * BILLION + row.ns) : std::nullopt, ns);
  }
  // The zone belongs to the whole process, so it is restored for whatever test runs next, and
  // removed if it was not set before.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(PlayTime, HowMessagesShowTimes) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ("42.300 s", offset_text(milliseconds(42'300)));
  // 999 ns is less than a millisecond and is cut to zero.
  EXPECT_EQ("0.000 s", offset_text(Nanoseconds(999)));
  EXPECT_EQ("1:30.000", offset_text(seconds(90)));
  EXPECT_EQ("1:02:03.250", offset_text(milliseconds(3'723'250)));
  EXPECT_EQ("3.2 s", span_text(milliseconds(3'250)));
  EXPECT_EQ("12 min 5 s", span_text(seconds(725)));
  EXPECT_EQ("2 h 40 min", span_text(seconds(9'600)));
  // 93,600 s is 86,400 + 2 * 3600.
  EXPECT_EQ("1 day 2 h", span_text(seconds(93'600)));
  EXPECT_EQ("2026-12-17 12:00:00.000041 UTC", utc_text(NOW_S * BILLION + 41'000));
  EXPECT_EQ("1970-01-01 00:00:00.000000 UTC", utc_text(0));
}

}  // namespace
}  // namespace qps::play
