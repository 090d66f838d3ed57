// Feeds arbitrary capture times, speeds, anchors and pass gaps to the
// player's schedule and checks what it promises: within a pass due times
// never go down, never wrap, and never put a datagram before its time.
// Input: the speed's numerator and denominator (4 bytes each), the first
// anchor (8 bytes), the pass gap (4 bytes), then 13 bytes a datagram: a
// kind byte (no time, a new pass, or a time), seconds (8 bytes) and
// nanoseconds (4 bytes).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "play/play_schedule.hpp"

namespace {

using qps::play::CaptureTime;
using qps::play::CaptureTimeline;
using qps::play::Nanoseconds;

constexpr std::int64_t MAX_NS = std::numeric_limits<std::int64_t>::max();
// What --speed takes.
constexpr double MAX_SPEED = 1e9;
// What --pass-gap takes, in nanoseconds.
constexpr std::int64_t MAX_GAP_NS = std::int64_t{1'000'000'000} * 1'000'000;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  const std::size_t length = std::min(sizeof value, size);
  std::memcpy(&value, data, length);
  data += length;
  size -= length;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t numerator = take<std::uint32_t>(data, size);
  const std::uint32_t denominator = take<std::uint32_t>(data, size);
  if (numerator == 0 || denominator == 0) return 0;
  const double speed = static_cast<double>(numerator) / static_cast<double>(denominator);
  if (speed > MAX_SPEED) return 0;
  // A monotonic clock's time: from its start, far from its end.
  Nanoseconds anchor(static_cast<std::int64_t>(take<std::uint64_t>(data, size) >> 2));
  const Nanoseconds gap(static_cast<std::int64_t>(take<std::uint32_t>(data, size)) %
                        (MAX_GAP_NS + 1));

  CaptureTimeline timeline;
  std::optional<CaptureTime> first;
  Nanoseconds last_offset(0);
  Nanoseconds last_due = anchor;
  while (size > 0) {
    const std::uint8_t kind = take<std::uint8_t>(data, size);
    CaptureTime time{take<std::int64_t>(data, size),
                     take<std::uint32_t>(data, size) % 1'000'000'000};
    if (kind % 8 == 0) {
      // A new pass, after the gap, from the last datagram's time.
      timeline = CaptureTimeline();
      first.reset();
      last_offset = Nanoseconds(0);
      anchor = qps::play::due_time(last_due, gap);
      last_due = anchor;
      continue;
    }
    const bool timed = kind % 8 != 1;
    const Nanoseconds offset = timeline.add(timed ? std::optional(time) : std::nullopt);
    if (timed && !first) first = time;
    // Offsets never go back, never below zero, and are at least the time
    // since the first, saturated.
    require(offset >= last_offset && offset.count() >= 0);
    if (first) require(offset >= qps::play::time_between(*first, time) || !timed);
    last_offset = offset;

    const Nanoseconds scaled = qps::play::scaled_offset(offset, speed);
    const Nanoseconds due = qps::play::due_time(anchor, scaled);
    // Never early: the scaled offset is at least the exact one, unless it
    // saturated at the clock's end.
    require(scaled.count() == MAX_NS ||
            static_cast<long double>(scaled.count()) * speed >=
                static_cast<long double>(offset.count()) * (1 - 1e-15L));
    require(due >= anchor && due >= last_due);
    last_due = due;

    // A stall moves the rest only when it is one.
    const Nanoseconds late(static_cast<std::int64_t>(time.ns) * 1000);
    if (due.count() <= MAX_NS - late.count()) {
      const Nanoseconds shift = qps::play::schedule_shift(due, due + late);
      require(shift.count() == 0 || (shift == late && late > qps::play::STALL_LIMIT));
    }
  }
  return 0;
}
