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
// ("invalid port value", "failed to lookup address information: ..."),
// PORT_ZERO_CAUSE for port 0, or, before any lookup, with what is wrong
// with an address that is no name: nothing before the port, digits and
// dots that are no IPv4 address, brackets around no IPv6 address.
Result<std::vector<SocketAddress>, IoError> listen_addresses(std::string_view text);

// The addresses of a destination "HOST:PORT", resolved as the replay
// resolves its own, on this thread; the same failures.
Result<std::vector<SocketAddress>, IoError> destination_addresses(std::string_view text);

// Whether datagrams sent to `destination` reach a socket bound to
// `listening`: the same address and port, or, for a socket bound to every
// address, any address of this machine at its port. An IPv6 socket takes
// IPv4 as well unless `ipv6_only`. Sent to 0.0.0.0 or ::, datagrams go to
// this machine.
bool reaches_listener(const SocketAddress& destination, const SocketAddress& listening,
                      bool ipv6_only);

}  // namespace qps::record
