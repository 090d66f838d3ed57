/*
 * Turns command-line address text into socket addresses and compares such addresses. The parsers
 * share one path: split takes the text apart, with_port checks the port and then the host, and
 * addresses_of_host chooses between IPv6 text, numeric IPv4 text and a name lookup. The first
 * failure ends the path and comes back as an IoError. For comparisons, HostAddress reduces a
 * socket address to a form in which equal hosts have equal members, and reaches_listener builds on
 * that.
 */
#include "net/address_text.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/shown_text.hpp"
#include "net/resolve.hpp"

namespace qps {

namespace {

IoError invalid(std::string text) {
  return IoError::message(IoError::Kind::InvalidInput, std::move(text));
}

IoError invalid_address(std::string_view host, bool ipv6) {
  return invalid(ipv6 ? quoted_value(host) + " is no IPv6 address"
                      : quoted_value(host) + " is no IPv4 address (four numbers from 0 to 255)");
}

// "HOST:PORT" or "HOST" taken apart; the host without its brackets.
struct Split {
  // A view into the caller's text, which must outlive the Split.
  std::string_view host;
  // No value means no colon introduced a port; "host:" gives an empty view instead, which is left
  // for port_of to judge.
  std::optional<std::string_view> port;
  bool bracketed = false;
};

// Whether the text asks for a port, forbids one or takes either.
enum class PortRule { Required, Forbidden, Either };

// inet_pton takes no scope and needs a terminated string, so the text is copied up to its "%":
// "fe80::1%eth0" is tested as "fe80::1". Without a "%" the whole text is copied.
bool is_ipv6_text(std::string_view text) {
  in6_addr address{};
  const std::string terminated(text.substr(0, text.find('%')));
  return ::inet_pton(AF_INET6, terminated.c_str(), &address) == 1;
}

// Unbracketed text with several colons: what it may have meant, in brackets.
IoError ambiguous(std::string_view text, PortRule rule) {
  // In "::1:9763" the last colon leaves "::1" and "9763". The whole text and the part before that
  // colon are both IPv6 addresses, so PortRule::Either offers both readings, while the other two
  // rules each drop one.
  const std::size_t colon = text.rfind(':');
  std::vector<std::string> meant;
  if (rule != PortRule::Required && is_ipv6_text(text)) {
    meant.push_back("[" + std::string(text) + "] alone");
  }
  if (rule != PortRule::Forbidden && is_ipv6_text(text.substr(0, colon))) {
    meant.push_back("[" + std::string(text.substr(0, colon)) +
                    "]:" + std::string(text.substr(colon + 1)) + " with a port");
  }
  if (meant.empty()) {
    return invalid(quoted_value(text) +
                   " is no address; an IPv6 address goes in brackets, as [2001:db8::1]:5000");
  }
  std::string text_of =
      quoted_value(text) + " is ambiguous: an IPv6 address goes in brackets, as " + meant.front();
  if (meant.size() > 1) text_of += " or " + meant.back();
  return invalid(std::move(text_of));
}

Result<Split, IoError> split(std::string_view text, PortRule rule) {
  Split parts;
  if (!text.empty() && text.front() == '[') {
    // After the closing bracket comes either nothing or a colon: "[::1]x" and the unclosed "[::1"
    // are both refused.
    const std::size_t close = text.find(']');
    const std::string_view after =
        close == std::string_view::npos ? std::string_view() : text.substr(close + 1);
    if (close == std::string_view::npos || (!after.empty() && after.front() != ':')) {
      return Unexpected{invalid("invalid socket address")};
    }
    // The "]" of "[::1]" is at index 4, so the host is the 3 characters from index 1.
    parts.host = text.substr(1, close - 1);
    parts.bracketed = true;
    if (!after.empty()) parts.port = after.substr(1);
    return parts;
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    parts.host = text;
    return parts;
  }
  // "::1:9" is the port 9 of ::1, or the address ::1:9 without a port:
  // brackets tell.
  if (text.find(':') != colon) return Unexpected{ambiguous(text, rule)};
  // Exactly one colon is left at this point, so the host has none.
  parts.host = text.substr(0, colon);
  parts.port = text.substr(colon + 1);
  return parts;
}

// An IPv6 address with its optional scope, "fe80::1%eth0" or "fe80::1%2".
Result<SocketAddress, IoError> ipv6_host(std::string_view host) {
  std::string_view address = host;
  std::optional<std::string_view> zone;
  if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
    address = host.substr(0, percent);
    zone = host.substr(percent + 1);
  }
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  if (const std::string terminated(address);
      address.size() > INET6_ADDRSTRLEN ||
      ::inet_pton(AF_INET6, terminated.c_str(), &ipv6.sin6_addr) != 1) {
    return Unexpected{invalid_address(host, true)};
  }
  if (zone) {
    // A numeric scope becomes the interface index without asking the system. A name goes through
    // if_nametoindex, which returns 0 when no interface has it. The empty scope of "fe80::1%" is
    // refused before that call.
    if (const auto number = parse_decimal(*zone, UINT32_MAX)) {
      ipv6.sin6_scope_id = *number;
    } else if (const std::string name(*zone);
               zone->empty() || (ipv6.sin6_scope_id = ::if_nametoindex(name.c_str())) == 0) {
      return Unexpected{invalid(quoted_value(*zone) + " names no interface of this machine")};
    }
  } else if (IN6_IS_ADDR_LINKLOCAL(&ipv6.sin6_addr)) {
    // The same link-local address may be on every interface: which one?
    return Unexpected{invalid(quoted_value(host) +
                              " is a link-local address: give its interface too, as [" +
                              std::string(host) + "%eth0]")};
  }
  return *SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ipv6), 0);
}

// The addresses of a host, with port 0. `empty_cause` says what an empty
// host lacks.
Result<std::vector<SocketAddress>, IoError> addresses_of_host(const Split& parts,
                                                              std::string_view empty_cause) {
  const std::string_view host = parts.host;
  if (parts.bracketed) {
    auto address = ipv6_host(host);
    if (!address) return Unexpected{std::move(address).error()};
    return std::vector{*address};
  }
  if (host.empty()) return Unexpected{invalid(std::string(empty_cause))};
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    auto address = parse_numeric_socket_address(std::string(host) + ":0");
    if (!address) return Unexpected{invalid_address(host, false)};
    return std::vector{*address};
  }
  // The lookup takes host and port as one text, so port 0 fills the place until with_port sets the
  // real one. The partition that follows is stable: within each family the lookup's order stays.
  auto found = lookup_socket_addresses(std::string(host) + ":0");
  if (!found) return Unexpected{std::move(found).error()};
  // The tool uses a name's IPv4 address; "localhost" should mean the same
  // here, not ::1, which a host listening on IPv4 never hears.
  std::stable_partition(found->begin(), found->end(),
                        [](const SocketAddress& address) { return address.family() == AF_INET; });
  return std::move(*found);
}

// The port of the text, as the tool reads its own: an optional "+", then
// decimal digits up to 65535.
Result<std::uint16_t, IoError> port_of(std::string_view text, std::string_view zero_cause) {
  const auto port = parse_lookup_port(text);
  if (!port) return Unexpected{invalid("invalid port value")};
  // Zero is a well-formed port, so it gets a message of its own that depends on whether the caller
  // sends or listens.
  if (*port == 0) return Unexpected{invalid(std::string(zero_cause))};
  return *port;
}

Result<std::vector<SocketAddress>, IoError> with_port(const Split& parts,
                                                      std::string_view empty_cause,
                                                      std::string_view zero_cause) {
  // The port's faults first, as the tool names them.
  auto port = port_of(*parts.port, zero_cause);
  if (!port) return Unexpected{std::move(port).error()};
  auto addresses = addresses_of_host(parts, empty_cause);
  if (!addresses) return addresses;
  for (SocketAddress& address : *addresses) {
    address = *SocketAddress::from_sockaddr(address.get(), *port);
  }
  return addresses;
}

// Where the system sends what is sent to `host`: 0.0.0.0 and :: mean here.
HostAddress reached(HostAddress host) {
  if (host.unspecified()) {
    host.bytes[0] = host.ipv6 ? 0 : 127;
    host.bytes[host.ipv6 ? 15 : 3] = 1;
  }
  return host;
}

// Whether `host` is an address of this machine's interfaces.
bool local(const HostAddress& host) {
  if (host.loopback()) return true;
  ifaddrs* interfaces = nullptr;
  // If the interfaces can't be listed, the host counts as not local.
  if (::getifaddrs(&interfaces) != 0) return false;
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(interfaces, &::freeifaddrs);
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null pointer here.
    if (entry->ifa_addr == nullptr) continue;
    const auto address = SocketAddress::from_sockaddr(entry->ifa_addr, 0);
    // The comparison includes the scope, so the same link-local address on another interface is no
    // match.
    if (address && HostAddress(*address) == host) return true;
  }
  return false;
}

}  // namespace

HostAddress::HostAddress(const SocketAddress& address) {
  // IPv4 fills bytes 0 to 3 and leaves the rest zero; the defaulted comparison depends on that, as
  // it looks at all 16.
  if (address.family() == AF_INET) {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in*>(address.get())->sin_addr;
    std::memcpy(bytes.data(), &ipv4, sizeof ipv4);
    return;
  }
  const auto* ipv6_address = reinterpret_cast<const sockaddr_in6*>(address.get());
  if (IN6_IS_ADDR_V4MAPPED(&ipv6_address->sin6_addr)) {
    std::memcpy(bytes.data(), &ipv6_address->sin6_addr.s6_addr[12], 4);
    return;
  }
  ipv6 = true;
  std::memcpy(bytes.data(), &ipv6_address->sin6_addr, sizeof ipv6_address->sin6_addr);
  scope = ipv6_address->sin6_scope_id;
}

bool HostAddress::unspecified() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool HostAddress::loopback() const {
  if (!ipv6) return bytes[0] == 127;
  return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
         bytes[15] == 1;
}

bool gives_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // Whatever follows the bracket counts as a port, so "[::1]x" gives true and an unclosed
    // bracket gives false; refusing them is split's work.
    return close != std::string_view::npos && close + 1 < text.size();
  }
  return text.find(':') != std::string_view::npos;
}

Result<std::vector<SocketAddress>, IoError> destination_addresses(std::string_view text) {
  auto parts = split(text, PortRule::Either);
  if (!parts) return Unexpected{std::move(parts).error()};
  // split reports a missing port as success under any rule, so the caller has to test for it.
  if (!parts->port) return Unexpected{invalid("invalid socket address")};
  return with_port(*parts, NO_HOST_CAUSE, SEND_PORT_ZERO_CAUSE);
}

Result<std::vector<SocketAddress>, IoError> host_addresses(std::string_view text) {
  auto parts = split(text, PortRule::Forbidden);
  if (!parts) return Unexpected{std::move(parts).error()};
  if (parts->port) return Unexpected{invalid(quoted_value(text) + " gives a port")};
  return addresses_of_host(*parts, "no host");
}

Result<std::vector<SocketAddress>, IoError> listen_addresses(std::string_view text) {
  if (text.find(':') != std::string_view::npos || text.starts_with('[')) {
    auto parts = split(text, PortRule::Required);
    if (!parts) return Unexpected{std::move(parts).error()};
    if (!parts->port) return Unexpected{invalid("invalid socket address")};
    return with_port(*parts, NO_LISTEN_ADDRESS_CAUSE, LISTEN_PORT_ZERO_CAUSE);
  }
  // A port alone: every IPv4 address. Anything else without a port is no
  // address, as for the tool.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return Unexpected{invalid("invalid socket address")};
  }
  return with_port(Split{"0.0.0.0", text, false}, NO_LISTEN_ADDRESS_CAUSE, LISTEN_PORT_ZERO_CAUSE);
}

bool reaches_listener(const SocketAddress& destination, const SocketAddress& listening,
                      bool ipv6_only) {
  if (destination.port() != listening.port()) return false;
  // Only the destination is mapped to loopback. The listener keeps its zero bytes, which mark it
  // as bound to every address.
  const HostAddress to = reached(HostAddress(destination));
  const HostAddress bound(listening);
  if (!bound.unspecified()) return to == bound;
  // Bound to every address: IPv4 ones, or IPv6 ones and IPv4 ones too.
  const bool takes = bound.ipv6 ? (to.ipv6 || !ipv6_only) : !to.ipv6;
  return takes && local(to);
}

bool is_multicast(const SocketAddress& address) {
  if (address.family() == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address.get());
    // The address is stored in network byte order, while IN_MULTICAST expects host order.
    return IN_MULTICAST(ntohl(ipv4->sin_addr.s_addr));
  }
  const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address.get());
  return IN6_IS_ADDR_MULTICAST(&ipv6->sin6_addr);
}

bool is_link_scope_group(const SocketAddress& address) {
  if (address.family() != AF_INET6 || !is_multicast(address)) return false;
  const auto& group = reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_addr;
  // The scope is the low four bits of the second byte.
  const unsigned scope = group.s6_addr[1] & 0x0Fu;
  // Scope 1 is interface-local and 2 is link-local. For ff12::7 the second byte is 0x12, and the
  // mask drops the flag bits and leaves 2; ff15::7 leaves 5 and is not link scope.
  return scope == 1 || scope == 2;
}

}  // namespace qps
