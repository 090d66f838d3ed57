#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qps::play {

// How late datagrams were sent against their schedule, kept in a fixed
// histogram so that a show that loops for ever holds no more memory than a
// short one: 1 µs steps below 1 ms, then three significant digits. The
// maximum is kept exactly. The histogram (58 KiB) is on the heap, so that
// a summary moves without copying it onto the stack again.
class Lateness {
 public:
  // A datagram sent `late` after its due time; negative: sent early.
  void add(std::chrono::nanoseconds late);

  std::uint64_t count() const { return count_; }
  std::uint64_t early() const { return early_; }
  // The given quantile (0 < q <= 1) in whole microseconds, rounded down
  // to the histogram's step; 0 when nothing was added.
  std::uint64_t quantile_us(double q) const;
  std::uint64_t max_us() const { return static_cast<std::uint64_t>(max_ns_ / 1000); }

 private:
  static constexpr std::size_t FINE = 1000;  // 1 µs buckets below 1 ms
  static constexpr std::size_t DECADES = 7;  // 1 ms to 10^4 s, 900 buckets each
  static constexpr std::size_t BUCKETS = FINE + DECADES * 900;
  static std::size_t bucket_of(std::uint64_t us);
  static std::uint64_t low_of(std::size_t bucket);

  std::vector<std::uint64_t> buckets_ = std::vector<std::uint64_t>(BUCKETS);
  std::uint64_t count_ = 0;
  std::uint64_t early_ = 0;
  std::int64_t max_ns_ = 0;
};

}  // namespace qps::play
