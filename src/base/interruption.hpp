#pragma once

namespace qps {

// Makes SIGINT, SIGTERM and SIGHUP only note that they came, without
// restarting interrupted reads, so that the program can remove its
// temporary file before it ends.
void catch_interruptions();

// The signal that asked to stop, or 0.
int interruption();

// Ends the process by `signal`'s default action, as if never caught, so
// that the parent sees why it ended.
[[noreturn]] void end_by_signal(int signal);

}  // namespace qps
