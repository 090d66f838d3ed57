#pragma once

// Address text as the companions take it from their command lines: where
// to send ("HOST:PORT", or "HOST" alone), where to listen ("[ADDR:]PORT").
// A host is a name, an IPv4 address, or an IPv6 address in brackets with an
// optional scope ("[fe80::1%eth0]"). Text that is no address is refused
// with what is wrong with it before any lookup. Names are looked up on the
// calling thread, which waits; their IPv4 addresses come first, as the tool
// takes a name's. The tool itself reads its destination through resolve.hpp.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "net/socket_address.hpp"

namespace qps {

inline constexpr std::string_view NO_HOST_CAUSE = "no host before the port";
inline constexpr std::string_view NO_LISTEN_ADDRESS_CAUSE =
    "no address before the port; a port alone listens on every IPv4 address";
inline constexpr std::string_view SEND_PORT_ZERO_CAUSE = "port 0 is no port to send to";
inline constexpr std::string_view LISTEN_PORT_ZERO_CAUSE = "port 0 is no port to listen on";

// Whether `text` gives a port ("HOST:PORT", "[IPV6]:PORT"), rather than a
// host alone ("HOST", "[IPV6]"). Unbracketed text with more than one ":"
// counts as giving one; the functions below refuse it.
bool gives_port(std::string_view text);

// The addresses of "HOST:PORT". Fails with the tool's texts for a faulty
// port or a failed lookup ("invalid port value", "failed to lookup address
// information: ..."), SEND_PORT_ZERO_CAUSE for port 0, or with what is
// wrong with a host that is no name: none before the port, digits and dots
// that are no IPv4 address, brackets around no IPv6 address, an interface
// of a scope that does not exist, a link-local address without its scope,
// an IPv6 address without brackets (is "::1:9" the port 9 of ::1?).
Result<std::vector<SocketAddress>, IoError> destination_addresses(std::string_view text);

// The addresses of "HOST" alone, with port 0; the same failures.
Result<std::vector<SocketAddress>, IoError> host_addresses(std::string_view text);

// The addresses to listen on for "[ADDR:]PORT": a port alone means every
// IPv4 address. The failures of destination_addresses, and
// LISTEN_PORT_ZERO_CAUSE for port 0.
Result<std::vector<SocketAddress>, IoError> listen_addresses(std::string_view text);

// An address as the host it names, whatever its socket address says
// besides: an IPv4-mapped IPv6 address as IPv4, an IPv6 one with its scope.
struct HostAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
  std::uint32_t scope = 0;
  bool operator==(const HostAddress&) const = default;

  explicit HostAddress(const SocketAddress& address);
  // 0.0.0.0 or ::, every address of a socket bound to it.
  bool unspecified() const;
  // 127.0.0.0/8 or ::1.
  bool loopback() const;
};

// Whether datagrams sent to `destination` reach a socket bound to
// `listening`: the same address and port, or, for a socket bound to every
// address, any address of this machine at its port. An IPv6 socket takes
// IPv4 as well unless `ipv6_only`. Sent to 0.0.0.0 or ::, datagrams go to
// this machine.
bool reaches_listener(const SocketAddress& destination, const SocketAddress& listening,
                      bool ipv6_only);

// Whether `address` is a multicast group (224.0.0.0/4, ff00::/8).
bool is_multicast(const SocketAddress& address);
// Whether `address` is an IPv6 group of interface-local or link-local
// scope (ff01::/16, ff02::/16 and their kin), which only an interface
// named for it makes sense of.
bool is_link_scope_group(const SocketAddress& address);

}  // namespace qps
