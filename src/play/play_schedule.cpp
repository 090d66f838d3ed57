/*
 * Turns a capture's timestamps into the moments its datagrams are due. Timestamps become exact
 * CaptureTime values, the timeline makes offsets from one origin out of them, and speed and anchor
 * are applied last, to each whole offset, so rounding does not add up over a pass.
 */
#include "play/play_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qps::play {

namespace {

constexpr std::int64_t MAX_NS = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN_NS = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;

}  // namespace

CaptureTime capture_time(const Timestamp& time, Precision precision) {
  const std::uint64_t ns =
      precision == Precision::Nanoseconds ? time.fraction : std::uint64_t{time.fraction} * 1000;
  const auto carried = static_cast<std::int64_t>(ns / NS_PER_SECOND);
  CaptureTime exact{time.seconds, static_cast<std::uint32_t>(ns % NS_PER_SECOND)};
  // The builtin stores the wrapped sum on overflow, hence the overwrite; `carried` is never
  // negative, so only the upper end can be passed.
  if (__builtin_add_overflow(time.seconds, carried, &exact.seconds)) exact.seconds = MAX_NS;
  return exact;
}

Nanoseconds time_between(const CaptureTime& earlier, const CaptureTime& later) {
  std::int64_t seconds = 0;
  const bool forwards = later.seconds >= earlier.seconds;
  if (__builtin_sub_overflow(later.seconds, earlier.seconds, &seconds)) {
    return Nanoseconds(forwards ? MAX_NS : MIN_NS);
  }
  std::int64_t ns = 0;
  // The difference of the ns parts is signed: 1.9 s to 2.1 s is 1 s less 800 ms, 200 ms.
  if (__builtin_mul_overflow(seconds, NS_PER_SECOND, &ns) ||
      __builtin_add_overflow(ns, std::int64_t{later.ns} - std::int64_t{earlier.ns}, &ns)) {
    return Nanoseconds(forwards ? MAX_NS : MIN_NS);
  }
  return Nanoseconds(ns);
}

Nanoseconds CaptureTimeline::add(const std::optional<CaptureTime>& time) {
  if (!time) return offset_;
  if (!origin_) origin_ = time;
  offset_ = std::max(offset_, time_between(*origin_, *time));
  return offset_;
}

Nanoseconds scaled_offset(Nanoseconds offset, double speed) {
  // A double holds every integer only up to 2^53, so speed 1 bypasses it and stays exact.
  if (speed == 1.0) return offset;
  const double exact = std::ceil(static_cast<double>(offset.count()) / speed);
  // 2^63 itself is not representable as an int64.
  return Nanoseconds(exact >= 0x1p63 ? MAX_NS : static_cast<std::int64_t>(exact));
}

Nanoseconds due_time(Nanoseconds anchor, Nanoseconds scaled) {
  // Compared by subtraction because the sum itself could overflow; this relies on an anchor of
  // zero or more.
  if (scaled.count() > MAX_NS - anchor.count()) return Nanoseconds(MAX_NS);
  return anchor + scaled;
}

Nanoseconds schedule_shift(Nanoseconds due, Nanoseconds now) {
  if (now - due > STALL_LIMIT) return now - due;
  return Nanoseconds(0);
}

}  // namespace qps::play
