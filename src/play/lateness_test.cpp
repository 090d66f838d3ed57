/*
 * Checks the histogram at its three resolutions: exact microseconds, three digits, and past its
 * last bucket.
 */
#include "play/lateness.hpp"

#include <gtest/gtest.h>

namespace qps::play {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(Lateness, QuantilesInMicrosecondStepsAndTheExactMaximum) {
  Lateness late;
  EXPECT_EQ(0u, late.quantile_us(0.5));
  for (int us = 1; us <= 100; ++us) late.add(microseconds(us));
  EXPECT_EQ(100u, late.count());
  EXPECT_EQ(50u, late.quantile_us(0.5));
  EXPECT_EQ(99u, late.quantile_us(0.99));
  EXPECT_EQ(100u, late.max_us());
  EXPECT_EQ(0u, late.early());
}

TEST(Lateness, LargeValuesKeepThreeDigits) {
  Lateness late;
  late.add(microseconds(123'456));
  EXPECT_EQ(123'000u, late.quantile_us(0.5));
  EXPECT_EQ(123'456u, late.max_us());
  // 3.6e13 µs lies beyond the histogram's 10^10 µs, so it falls in the last bucket, for which the
  // quantile is the exact maximum.
  late.add(std::chrono::hours(10'000));  // past the last bucket
  EXPECT_EQ(36'000'000'000'000u, late.max_us());
  EXPECT_EQ(late.max_us(), late.quantile_us(1.0));
}

TEST(Lateness, EarlySendsAreCounted) {
  Lateness late;
  // Early by less than a microsecond still counts as early; exactly on time does not.
  late.add(nanoseconds(-1));
  late.add(nanoseconds(0));
  EXPECT_EQ(1u, late.early());
  EXPECT_EQ(2u, late.count());
  EXPECT_EQ(0u, late.max_us());
}

}  // namespace
}  // namespace qps::play
