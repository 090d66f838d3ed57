#pragma once

#include <chrono>

#include "format/timestamp.hpp"

namespace qps::record {

// Now on the clock the kernel stamps received datagrams with, in
// nanoseconds.
Timestamp realtime_now();

// Returns once the kernel stamps datagrams as it queues them, or after
// `limit`. Asked by a first socket, the kernel turns stamping on for the
// whole machine a moment later, in deferred work; a datagram queued before
// then gets the time it is read instead, later than the stamps of datagrams
// queued after it. Call it after asking for stamps and before binding.
void wait_for_kernel_timestamps(std::chrono::milliseconds limit);

}  // namespace qps::record
