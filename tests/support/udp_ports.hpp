#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "net/socket_address.hpp"

namespace qps::testing {

// The numeric address `host` ("127.0.0.1", "[::1]") with `port`.
SocketAddress address_of(const std::string& host, std::uint16_t port);

// Whether a socket can be bound to ::1 here.
bool has_ipv6_loopback();

// A UDP port that no socket holds at this moment, for IPv4 and IPv6 alike;
// the system hands out ports from a range that holds neither 8022 nor 9763.
// Another program may take it before the caller binds it.
std::uint16_t free_udp_port();

// Whether process `pid` holds a UDP socket bound to `port`, as the kernel's
// socket tables and the process's descriptors show.
bool listens_on(pid_t pid, std::uint16_t port);

}  // namespace qps::testing
