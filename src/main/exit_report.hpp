#pragma once

#include "main/replay_error.hpp"

namespace qps {

inline constexpr int FAILURE_EXIT_STATUS = 1;

// Writes "Error: " + the error's text + "\n" to standard error. A failed
// write is ignored: the status is 1 either way.
void write_exit_report(const ReplayError& error);

}  // namespace qps
