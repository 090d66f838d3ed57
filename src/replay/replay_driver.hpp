#pragma once

#include <string_view>

#include "base/result.hpp"
#include "format/replay_pace.hpp"
#include "main/replay_error.hpp"
#include "net/ports.hpp"
#include "runtime/event_loop.hpp"

namespace qps {

// Every datagram leaves from UDP port 8022 on every IPv4 interface.
inline constexpr std::string_view LOCAL_BIND_ADDRESS = "0.0.0.0:8022";
static_assert(names_port(LOCAL_BIND_ADDRESS, REPLAY_SOURCE_PORT));

// The program's main task: reads the command line (which may end the
// process for help, version or a usage error), binds and connects the
// endpoint, then replays the capture pass after pass. Returns only with the
// failure that ended the replay; the endpoint is closed by then.
Result<void, ReplayError> run_replay_driver(EventLoop& loop, int argc, char** argv);

}  // namespace qps
