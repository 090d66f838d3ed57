/*
 * Turns the command line into replay options, binds and connects one UDP endpoint, and plays the
 * capture over it in passes until one fails. The endpoint is shared by all passes, but each pass
 * opens the capture by its path again, so a file replaced in between is what the next pass plays.
 */
#include "replay/replay_driver.hpp"

#include <string>

#include "cli/command_line.hpp"
#include "main/log.hpp"
#include "net/datagram_endpoint.hpp"
#include "replay/capture_pass.hpp"
#include "runtime/pause.hpp"

namespace qps {

namespace {

Result<void, ReplayError> replay(EventLoop& loop, const ReplayOptions& options) {
  auto endpoint = DatagramEndpoint::bind(loop, LOCAL_BIND_ADDRESS);
  if (!endpoint) return Unexpected{ReplayError(std::move(endpoint).error())};
  // The endpoint is closed on every way out of here, before the error
  // travels on.
  auto connected = endpoint->connect(options.destination);
  if (!connected) return Unexpected{ReplayError(std::move(connected).error())};

  for (;;) {
    auto pass = play_legacy_pcap_file_format(loop, options.capture_path, *endpoint);
    if (!pass) return pass;
    // Comes on top of the pause that already followed the pass's last packet.
    pause(loop, PASS_INTERVAL);
  }
}

}  // namespace

Result<void, ReplayError> run_replay_driver(EventLoop& loop, int argc, char** argv) {
  const ParsedCommandLine command_line = parse_command_line(argc, argv);
  const ReplayOptions options = replay_options(command_line);
  QPS_LOG(LogLevel::Info,
          "Connecting to Tessel animation host: " + std::string(options.destination));
  return replay(loop, options);
}

}  // namespace qps
