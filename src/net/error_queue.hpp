#pragma once

// What the kernel reports back about datagrams sent: an ICMP "port
// unreachable" and the like for a datagram already on its way, or a
// datagram the system itself refused to send (too large), queued on a
// socket that asked for them with IP_RECVERR or IPV6_RECVERR, and read
// without blocking.

#include <functional>
#include <optional>

#include "net/socket_address.hpp"

namespace qps {

struct ErrorReport {
  int code = 0;  // the error number
  // Raised by this machine for a send that failed at once, which that send
  // already told; else an ICMP message from the way or the destination.
  bool local = false;
  // Where the datagram it reports on was sent, when the kernel says.
  std::optional<SocketAddress> destination;
};

// Calls `reported` with every report queued on the datagram socket `fd`
// (IPv4 when `ipv4`, else IPv6), until none is left.
void drain_error_queue(int fd, bool ipv4, const std::function<void(const ErrorReport&)>& reported);

}  // namespace qps
