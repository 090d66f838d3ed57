#pragma once

// What the kernel reports back about datagrams already sent: an ICMP
// "port unreachable" and the like, queued on a socket that asked for them
// with IP_RECVERR or IPV6_RECVERR, and read without blocking.

#include <functional>

namespace qps {

// Calls `reported` with the error number of every report queued on the
// datagram socket `fd` (IPv4 when `ipv4`, else IPv6), until none is left.
void drain_error_queue(int fd, bool ipv4, const std::function<void(int)>& reported);

}  // namespace qps
