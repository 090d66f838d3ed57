#include "format/timestamp.hpp"

#include <limits>

namespace qps {

std::int64_t capture_time_ns(const Timestamp& time, Precision precision) {
  constexpr std::int64_t BILLION = 1'000'000'000;
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / BILLION - 1;
  if (time.seconds > LIMIT) return std::numeric_limits<std::int64_t>::max();
  if (time.seconds < -LIMIT) return std::numeric_limits<std::int64_t>::min();
  const std::int64_t part = precision == Precision::Nanoseconds
                                ? std::int64_t{time.fraction}
                                : std::int64_t{time.fraction} * 1000;
  return time.seconds * BILLION + part;
}

}  // namespace qps
