#include "replay/replay_driver.hpp"

#include "cli/command_line.hpp"

namespace qps {

Result<void, ReplayError> run_replay_driver(EventLoop& loop, int argc, char** argv) {
  static_cast<void>(loop);
  const ParsedCommandLine command_line = parse_command_line(argc, argv);
  static_cast<void>(command_line);
  return {};
}

}  // namespace qps
