#include "play/play_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qps::play {

namespace {

constexpr std::int64_t MAX_NS = std::numeric_limits<std::int64_t>::max();

}  // namespace

Nanoseconds CaptureTimeline::add(std::optional<std::int64_t> time_ns) {
  if (!time_ns) return Nanoseconds(offset_ns_);
  if (!first_ns_) first_ns_ = time_ns;
  if (*time_ns > *first_ns_) {
    // In unsigned arithmetic: two times far apart overflow a signed difference.
    const std::uint64_t since_first =
        static_cast<std::uint64_t>(*time_ns) - static_cast<std::uint64_t>(*first_ns_);
    const std::int64_t offset = since_first >= static_cast<std::uint64_t>(MAX_NS)
                                    ? MAX_NS
                                    : static_cast<std::int64_t>(since_first);
    offset_ns_ = std::max(offset_ns_, offset);
  }
  return Nanoseconds(offset_ns_);
}

Nanoseconds due_time(Nanoseconds anchor, Nanoseconds offset, double speed) {
  std::int64_t scaled = offset.count();
  if (speed != 1.0) {
    const double exact = std::ceil(static_cast<double>(offset.count()) / speed);
    // 2^63 itself is not representable as an int64.
    scaled = exact >= 0x1p63 ? MAX_NS : static_cast<std::int64_t>(exact);
  }
  if (scaled > MAX_NS - anchor.count()) return Nanoseconds(MAX_NS);
  return anchor + Nanoseconds(scaled);
}

Nanoseconds schedule_shift(Nanoseconds due, Nanoseconds now) {
  if (now - due > STALL_LIMIT) return now - due;
  return Nanoseconds(0);
}

}  // namespace qps::play
