#pragma once

namespace qps {

// The process's exit statuses, for every way it can end by itself.

// Help or version shown; also the status of a replay that ended without a
// failure, which the endless replay never does.
inline constexpr int SUCCESS_EXIT_STATUS = 0;
// A failure reported as "Error: ..." at exit, or a refused command line.
inline constexpr int FAILURE_EXIT_STATUS = 1;
// An unrecoverable failure, after the fatal report.
inline constexpr int FATAL_EXIT_STATUS = 101;

}  // namespace qps
