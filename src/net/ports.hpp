#pragma once

#include <string_view>

namespace qps {

// The animation host's port: where the replay and the player send unless
// told, and where the recorder listens unless told, so that programs
// started without options meet.
inline constexpr std::string_view ANIMATION_HOST_PORT = "9763";

// The port every replayed datagram leaves from.
inline constexpr std::string_view REPLAY_SOURCE_PORT = "8022";

// True when `address` ("host:port") names `port`.
constexpr bool names_port(std::string_view address, std::string_view port) {
  const std::size_t colon = address.rfind(':');
  return colon != std::string_view::npos && address.substr(colon + 1) == port;
}

}  // namespace qps
