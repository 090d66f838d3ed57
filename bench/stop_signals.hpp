#pragma once

#include <csignal>

namespace qps::bench {

// The signal (SIGINT, SIGTERM or SIGHUP) that asked the benchmark to stop;
// 0 until one does. Loops test it to stop early and clean up.
extern volatile std::sig_atomic_t stop_signal;

// Notes those signals in stop_signal, without SA_RESTART, so that a wait
// for a child returns at once.
void catch_stop_signals();

// Once the benchmark has cleaned up: ends the process by the signal that
// asked it to stop, as it would have ended without being caught. Returns
// when none did.
void end_by_stop_signal();

}  // namespace qps::bench
