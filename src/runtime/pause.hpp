#pragma once

#include <chrono>

#include "runtime/event_loop.hpp"

namespace qps {

// The end of a pause of `duration` begun at `now`: `now + duration` raised
// to the next whole millisecond counted from `origin`. Never earlier than
// `now + duration`.
EventLoop::Clock::time_point pause_deadline(EventLoop::Clock::time_point origin,
                                            EventLoop::Clock::time_point now,
                                            std::chrono::nanoseconds duration);

// Sleeps the calling thread until the pause's deadline on the loop's
// millisecond grid. Uses no processor time while it waits.
void pause(const EventLoop& loop, std::chrono::nanoseconds duration);

}  // namespace qps
