#include "play/play_schedule.hpp"

#include <cmath>
#include <limits>

namespace qps::play {

namespace {

constexpr std::int64_t MAX_NS = std::numeric_limits<std::int64_t>::max();

}  // namespace

Nanoseconds CaptureTimeline::add(std::optional<std::int64_t> time_ns) {
  if (!time_ns) return Nanoseconds(offset_ns_);
  if (last_ns_ && *time_ns > *last_ns_) {
    // In unsigned arithmetic: two times far apart overflow a signed difference.
    const std::uint64_t gap =
        static_cast<std::uint64_t>(*time_ns) - static_cast<std::uint64_t>(*last_ns_);
    const auto room = static_cast<std::uint64_t>(MAX_NS - offset_ns_);
    offset_ns_ = gap >= room ? MAX_NS : offset_ns_ + static_cast<std::int64_t>(gap);
  }
  last_ns_ = time_ns;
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
