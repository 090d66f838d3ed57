#pragma once

#include <signal.h>

namespace qps::record {

// Makes SIGINT, SIGTERM and SIGHUP end the recording in order instead of
// the process: they are blocked, and only note that they came while the
// recorder waits in ppoll with the mask this returns, so that no signal is
// lost between a look and the wait. A signal ignored at start (SIGHUP
// under nohup) stays ignored.
sigset_t catch_stop_signals();

// The signal that asked to stop, or 0.
int stop_signal();

}  // namespace qps::record
