#pragma once

#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "net/socket_address.hpp"

namespace qps::record {

// The addresses to listen on for "[ADDR:]PORT": a port alone means every
// IPv4 address; ADDR is a numeric IPv4 address, "[IPV6]", or a name, as the
// replay reads its destination. Names are looked up on this thread, which
// waits; their IPv4 addresses come first. Fails with the replay's texts
// ("invalid port value", "failed to lookup address information: ..."), or
// PORT_ZERO_CAUSE for port 0.
Result<std::vector<SocketAddress>, IoError> listen_addresses(std::string_view text);

// The addresses of a destination "HOST:PORT", resolved as the replay
// resolves its own, on this thread; the same failures.
Result<std::vector<SocketAddress>, IoError> destination_addresses(std::string_view text);

}  // namespace qps::record
