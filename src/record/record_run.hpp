#pragma once

// A recording, from the listening socket to the file:
//
//   DatagramReceiver    receives a batch with recvmmsg: payloads, kernel
//                       times, sender and destination, kernel drops
//   DatagramForwarder   sends the batch on, unchanged, when asked to
//   RecordingFile       appends each datagram as a record the replay sends
//                       exactly; writes at least every WRITE_INTERVAL and
//                       has the disk synced at least every SYNC_INTERVAL
//   StopSignals         SIGINT, SIGTERM and SIGHUP as a descriptor to poll
//   kit::ProgressLine   the line on a terminal
//
// run_recorder() runs them in one loop on one thread; only the syncs run
// on a thread of their own, so that a slow disk never holds up receiving.

#include "base/result.hpp"
#include "record/recorder_error.hpp"
#include "record/recording_summary.hpp"

namespace qps::record {

// Listens, records until a signal, the count or the duration says stop, and
// leaves everything received written and synced. Fails with the first
// error that prevents recording; what was written before it stays readable.
Result<RecordingSummary, RecorderError> run_recorder(const RecorderRequest& request);

}  // namespace qps::record
