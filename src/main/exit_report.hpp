#pragma once

#include "main/replay_error.hpp"

namespace qps {

// Writes "Error: " + the error's text + "\n" to standard error. A failed
// write is ignored: the status is FAILURE_EXIT_STATUS either way.
void write_exit_report(const ReplayError& error);

}  // namespace qps
