#pragma once

// The schedule of one pass, as pure arithmetic on nanoseconds: when each
// datagram is due, from the capture's times, and how far a stall moves the
// rest of the pass. The player's clock is CLOCK_MONOTONIC; nothing here
// reads it.

#include <chrono>
#include <cstdint>
#include <optional>

namespace qps::play {

using Nanoseconds = std::chrono::nanoseconds;

// Behind the schedule by more than this, the rest of the pass is moved
// later rather than sent in a burst.
inline constexpr std::chrono::milliseconds STALL_LIMIT{100};

// The capture's times turned into offsets from the pass's first datagram:
// each is its time less the first one's, so that rounding never adds up. A
// time that goes backwards is a gap of zero, and the datagrams after it keep
// to the capture's clock, not to the step back; a datagram without a time
// (nullopt) takes the previous one's. Offsets saturate rather than wrap.
class CaptureTimeline {
 public:
  // The offset of the next datagram, captured at `time_ns`.
  Nanoseconds add(std::optional<std::int64_t> time_ns);

 private:
  std::optional<std::int64_t> first_ns_;
  std::int64_t offset_ns_ = 0;
};

// When a datagram at `offset` into the pass is due, for a pass anchored at
// `anchor` and played `speed` times as fast as captured (above 0): never
// before the exact time, so rounded up.
Nanoseconds due_time(Nanoseconds anchor, Nanoseconds offset, double speed);

// How far to move the rest of the pass when a datagram due at `due` is
// taken up at `now`: by the whole delay once it is over STALL_LIMIT, so that
// the datagrams after it keep their gaps instead of coming in a burst; else 0.
Nanoseconds schedule_shift(Nanoseconds due, Nanoseconds now);

}  // namespace qps::play
