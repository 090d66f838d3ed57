#pragma once

// The schedule of one pass, as pure arithmetic on nanoseconds: when each
// datagram is due, from the capture's times, and how far a stall moves the
// rest of the pass. The player's clock is CLOCK_MONOTONIC; nothing here
// reads it.

#include <chrono>
#include <cstdint>
#include <optional>

#include "format/timestamp.hpp"

namespace qps::play {

using Nanoseconds = std::chrono::nanoseconds;

// Behind the schedule by more than this, the rest of the pass is moved
// later rather than sent in a burst.
inline constexpr std::chrono::milliseconds STALL_LIMIT{100};

// A capture's time, exactly, whatever its year: seconds since the epoch
// and the nanoseconds into that second.
struct CaptureTime {
  std::int64_t seconds = 0;
  std::uint32_t ns = 0;
};

// `time`, in `precision`, as a CaptureTime; a fraction of a second or
// more (a damaged record's) carried into the seconds.
CaptureTime capture_time(const Timestamp& time, Precision precision);

// How long from `earlier` to `later`, saturated at the ends of the 64-bit
// range of nanoseconds (some 292 years either way).
Nanoseconds time_between(const CaptureTime& earlier, const CaptureTime& later);

// The capture's times turned into offsets from an origin: each is its time
// less the origin's, so that rounding never adds up. A time that goes
// backwards is a gap of zero, and the datagrams after it keep to the
// capture's clock, not to the step back; a datagram without a time
// (nullopt) takes the previous one's. Offsets are never negative and
// saturate rather than wrap.
class CaptureTimeline {
 public:
  // The origin is the first time added, unless given here.
  explicit CaptureTimeline(std::optional<CaptureTime> origin = std::nullopt) : origin_(origin) {}

  // The offset of the next datagram, captured at `time`.
  Nanoseconds add(const std::optional<CaptureTime>& time);

 private:
  std::optional<CaptureTime> origin_;
  Nanoseconds offset_{0};
};

// `offset` into a pass played `speed` times as fast as captured (above 0):
// never less than the exact time, so rounded up; saturated.
Nanoseconds scaled_offset(Nanoseconds offset, double speed);

// When a datagram at `scaled` into the pass is due, for a pass anchored at
// `anchor`; saturated.
Nanoseconds due_time(Nanoseconds anchor, Nanoseconds scaled);

// The same for an offset not yet scaled.
inline Nanoseconds due_time(Nanoseconds anchor, Nanoseconds offset, double speed) {
  return due_time(anchor, scaled_offset(offset, speed));
}

// How far to move the rest of the pass when a datagram due at `due` is
// taken up at `now`: by the whole delay once it is over STALL_LIMIT, so that
// the datagrams after it keep their gaps instead of coming in a burst; else 0.
Nanoseconds schedule_shift(Nanoseconds due, Nanoseconds now);

}  // namespace qps::play
