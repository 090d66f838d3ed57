#pragma once

#include <string_view>

#include "net/ports.hpp"

namespace qps {

// Used when the command line names no capture file: a file of that name in
// the working directory.
inline constexpr std::string_view DEFAULT_CAPTURE_FILE = "three_dancers_animation.pcap";
// Used when the command line names no destination: loopback, port 9763.
inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1:9763";
static_assert(names_port(DEFAULT_HOST, ANIMATION_HOST_PORT));

// The two texts the replay works with. Both view the parsed command line,
// which must outlive them.
struct ReplayOptions {
  std::string_view capture_path;
  std::string_view destination;
};

}  // namespace qps
