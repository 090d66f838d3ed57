#pragma once

// The player's clocks: CLOCK_MONOTONIC for its schedule, CLOCK_REALTIME for
// the wall-clock time a show starts at; nanoseconds since each one's start.

#include <time.h>

#include <chrono>

namespace qps::play {

inline std::chrono::nanoseconds clock_now(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

inline std::chrono::nanoseconds monotonic_now() { return clock_now(CLOCK_MONOTONIC); }
inline std::chrono::nanoseconds realtime_now() { return clock_now(CLOCK_REALTIME); }

// Sleeps until `deadline` on CLOCK_MONOTONIC, or until a signal comes.
inline void sleep_until(std::chrono::nanoseconds deadline) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(deadline);
  timespec wake{};
  wake.tv_sec = static_cast<time_t>(seconds.count());
  wake.tv_nsec = static_cast<long>((deadline - seconds).count());
  (void)::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
}

}  // namespace qps::play
