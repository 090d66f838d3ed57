#pragma once

#include <compare>
#include <cstdint>

namespace qps {

// The unit of the sub-second part of a capture's timestamps.
enum class Precision { Microseconds, Nanoseconds };

// A capture time: seconds since the epoch and the part of a second in the
// capture's Precision.
struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t fraction = 0;
  // In time order between two times of one Precision. (clang-tidy 14 takes
  // the 0 that a defaulted <=> compares with for a null pointer.)
  auto operator<=>(const Timestamp&) const = default;  // NOLINT(modernize-use-nullptr)
};

// Nanoseconds since the epoch, saturated at the ends of the 64-bit range.
std::int64_t capture_time_ns(const Timestamp& time, Precision precision);

}  // namespace qps
