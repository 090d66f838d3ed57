#include "runtime/pause.hpp"

#include <time.h>

#include <cerrno>

namespace qps {

EventLoop::Clock::time_point pause_deadline(EventLoop::Clock::time_point origin,
                                            EventLoop::Clock::time_point now,
                                            std::chrono::nanoseconds duration) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const nanoseconds since_origin = (now - origin) + duration;
  // Round up: a pause may end late, never early.
  const auto whole_ms = (since_origin + milliseconds(1) - nanoseconds(1)) / milliseconds(1);
  return origin + milliseconds(whole_ms);
}

void pause(const EventLoop& loop, std::chrono::nanoseconds duration) {
  const auto deadline =
      pause_deadline(loop.start(), EventLoop::Clock::now(), duration).time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline);
  timespec until{};
  until.tv_sec = static_cast<time_t>(seconds.count());
  until.tv_nsec = static_cast<long>((deadline - seconds).count());
  // steady_clock is CLOCK_MONOTONIC; an absolute deadline makes a resumed
  // sleep after an interruption end at the same instant.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace qps
