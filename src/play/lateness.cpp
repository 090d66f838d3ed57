/*
 * Sorts send delays into histogram buckets and reads quantiles back from the counts. bucket_of and
 * low_of must change together, since quantiles are right only while they are inverse.
 */
#include "play/lateness.hpp"

#include <algorithm>
#include <cmath>

namespace qps::play {

std::size_t Lateness::bucket_of(std::uint64_t us) {
  if (us < FINE) return static_cast<std::size_t>(us);
  std::size_t decade = 0;
  std::uint64_t step = 1;
  while (us / step >= 1000 && decade < DECADES) {
    step *= 10;
    ++decade;
  }
  if (us / step >= 1000) return BUCKETS - 1;  // beyond the last decade
  // 123456 µs is divided down to 123 at step 1000, decade 3: bucket 1000 + 2 * 900 + 23 = 2823,
  // which low_of turns back into 123000.
  return FINE + (decade - 1) * 900 + static_cast<std::size_t>(us / step - 100);
}

std::uint64_t Lateness::low_of(std::size_t bucket) {
  if (bucket < FINE) return bucket;
  const std::size_t decade = (bucket - FINE) / 900 + 1;
  std::uint64_t step = 1;
  for (std::size_t i = 0; i < decade; ++i) step *= 10;
  return ((bucket - FINE) % 900 + 100) * step;
}

void Lateness::add(std::chrono::nanoseconds late) {
  ++count_;
  if (late.count() < 0) {
    ++early_;
    // An early send counts as zero lateness in the quantiles and leaves the maximum alone.
    ++buckets_[0];
    return;
  }
  max_ns_ = std::max(max_ns_, static_cast<std::int64_t>(late.count()));
  ++buckets_[bucket_of(static_cast<std::uint64_t>(late.count() / 1000))];
}

std::uint64_t Lateness::quantile_us(double q) const {
  if (count_ == 0) return 0;
  // Ranks start at 1: q = 0.99 of 100 sends is the 99th smallest.
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (std::size_t bucket = 0; bucket < BUCKETS; ++bucket) {
    seen += buckets_[bucket];
    // The last bucket also holds whatever lies beyond it.
    if (seen >= rank) return bucket == BUCKETS - 1 ? max_us() : std::min(low_of(bucket), max_us());
  }
  return max_us();
}

}  // namespace qps::play
