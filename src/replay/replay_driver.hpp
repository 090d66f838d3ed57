#pragma once

#include "base/result.hpp"
#include "main/replay_error.hpp"
#include "runtime/event_loop.hpp"

namespace qps {

// The program's main task: reads the command line (which may end the
// process for help, version or a usage error), then replays. Returns only
// with the failure that ended the replay.
Result<void, ReplayError> run_replay_driver(EventLoop& loop, int argc, char** argv);

}  // namespace qps
