#pragma once

// Where a captured datagram goes: its captured destination, rewritten by
// the first --map rule that matches it, on the host -d names or at its
// captured address. Pure: no socket, no lookup.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "net/socket_address.hpp"
#include "output/udp_datagram.hpp"

namespace qps::play {

// An address as captured: IPv4 in the first four bytes, or IPv6.
struct CapturedAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const CapturedAddress&) const = default;
};

// Where a datagram was captured going to.
struct CapturedDestination {
  CapturedAddress address;
  std::uint16_t port = 0;
  bool operator==(const CapturedDestination&) const = default;
};

CapturedDestination captured_destination(const output::UdpDatagram& datagram);

// One --map FROM=TO. FROM is ADDR, ADDR/LEN, :PORT or ADDR:PORT; TO is
// ADDR, :PORT or ADDR:PORT. Addresses are numeric, IPv6 ones in brackets
// ("[2001:db8::]/32", "[::1]:9000"); what TO leaves out stays as it was.
struct MapRule {
  std::string text;  // as given
  std::optional<CapturedAddress> from_address;
  unsigned from_prefix = 0;  // bits of from_address that must match
  std::optional<std::uint16_t> from_port;
  std::optional<SocketAddress> to_address;  // its port unused
  std::optional<std::uint16_t> to_port;

  bool matches(const CapturedDestination& destination) const;
};

// The rule `text` gives, or what is wrong with it.
Result<MapRule, std::string> parse_map_rule(std::string_view text);

// Where a datagram goes, or why it cannot go anywhere.
enum class Unsendable {
  PortZero,         // port 0 is no port
  UnspecifiedHost,  // 0.0.0.0 or :: is no host to send to
};
using Target = std::variant<SocketAddress, Unsendable>;

// Where a datagram captured going to `captured` is sent: to the first
// rule's TO that matches it, completed from `host` when given (-d HOST),
// else from the captured address, and from the captured port.
Target target_of(const CapturedDestination& captured, const std::optional<SocketAddress>& host,
                 std::span<const MapRule> rules);

// "10.0.0.1:5568", "[2001:db8::1]:5568": a captured destination as
// messages show it.
std::string captured_text(const CapturedDestination& destination);

}  // namespace qps::play
