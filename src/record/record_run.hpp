#pragma once

// A recording, from the listening sockets to the file:
//
//   open_listens        a socket for each listen, joined to its group;
//                       listens that would take the same datagrams refused
//   DatagramReceiver    receives a batch with recvmmsg: payloads, kernel
//                       times, sender and destination, kernel drops
//   DatagramForwarder   sends each batch on, unchanged, when asked to
//   Recorder            merges the batches of one wake-up by kernel time;
//                       no record is earlier than the one before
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

// Listens where asked, records until a signal, the count or the duration
// says stop, and leaves everything received written and synced. Fails with
// the first error that prevents recording; what was written before it
// stays readable.
Result<RecordingSummary, RecorderError> run_recorder(const RecorderRequest& request);

}  // namespace qps::record
