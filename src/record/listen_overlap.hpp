#pragma once

#include "net/socket_address.hpp"

namespace qps::record {

// How a listen given later stands to one given before it. Two sockets that
// both take a datagram would each record it, so any overlap is refused.
enum class Overlap {
  None,
  Same,             // the same address and port (IPv4-mapped IPv6 as IPv4)
  EarlierTakesAll,  // the earlier one listens on every address of the port
  LaterTakesAll,    // the later one does
};

// Whether `later` overlaps `earlier`: the same port, and the same address or
// a wildcard that takes the other's datagrams (0.0.0.0 takes every IPv4
// address; :: every address, IPv4 too, as a dual-stack socket does).
Overlap listen_overlap(const SocketAddress& earlier, const SocketAddress& later);

}  // namespace qps::record
