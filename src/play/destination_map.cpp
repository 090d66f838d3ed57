/*
 * Reads rules of the form "what to match=where to send" and uses them to turn a captured
 * destination into the address a replay sends to. parse_map_rule() cuts the text at the '=' and
 * has each side fill its part of one MapRule. target_of() then takes the first rule that matches
 * and settles port and address separately, falling back to the host given for the whole replay and
 * then to the capture. Addresses are compared as raw bytes, IPv4 in the first four.
 */
#include "play/destination_map.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/shown_text.hpp"
#include "format/network_constants.hpp"

namespace qps::play {

namespace {

constexpr unsigned IPV4_BITS = 32;
constexpr unsigned IPV6_BITS = 128;
// An IPv4-mapped IPv6 address, ::ffff:a.b.c.d, has twelve fixed bytes before the four of the IPv4
// address.
constexpr std::size_t IPV4_MAPPED_LEN = 12;

CapturedAddress captured_of(const SocketAddress& address) {
  CapturedAddress captured;
  if (address.family() == AF_INET) {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in*>(address.get())->sin_addr;
    std::memcpy(captured.bytes.data(), &ipv4, sizeof ipv4);
  } else {
    captured.ipv6 = true;
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_addr;
    std::memcpy(captured.bytes.data(), &ipv6, sizeof ipv6);
  }
  return captured;
}

// The captured address as a socket address: an IPv4-mapped IPv6 address as
// the IPv4 address it stands for.
SocketAddress socket_address_of(const CapturedAddress& address, std::uint16_t port) {
  const bool mapped = address.ipv6 && std::equal(IPV4_MAPPED_PREFIX.begin(),
                                                 IPV4_MAPPED_PREFIX.end(), address.bytes.begin());
  if (!address.ipv6 || mapped) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    std::memcpy(&ipv4.sin_addr, address.bytes.data() + (mapped ? IPV4_MAPPED_LEN : 0),
                sizeof ipv4.sin_addr);
    return *SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ipv4), port);
  }
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  std::memcpy(&ipv6.sin6_addr, address.bytes.data(), sizeof ipv6.sin6_addr);
  return *SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ipv6), port);
}

// Looks at all the bytes whatever the family, so the ones after an IPv4 address have to be zero.
bool unspecified(const SocketAddress& address) {
  const CapturedAddress bytes = captured_of(address);
  return std::all_of(bytes.bytes.begin(), bytes.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A numeric address alone: "a.b.c.d" or "[ipv6]".
std::optional<SocketAddress> numeric_address(std::string_view text) {
  // With the port added, an empty text would become ":0", which is no longer an address alone.
  if (text.empty()) return std::nullopt;
  return parse_numeric_socket_address(std::string(text) + ":0");
}

// Port 0 passes here. On the left of a rule it can match a captured port 0 and have it replaced;
// parse_to() refuses it on the right.
std::optional<std::uint16_t> port_of(std::string_view text) {
  const auto port = parse_decimal(text, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// "ADDR" or "ADDR:PORT" taken apart at the port's colon, if any; an IPv6
// address is in brackets.
struct AddressAndPort {
  std::string_view address;
  std::optional<std::string_view> port;
};

AddressAndPort split_port(std::string_view text) {
  // The search for the port's colon starts at the closing bracket, past the colons inside the
  // address: "[::1]:7000" closes at 4, has its colon at 5 and splits into "[::1]" and "7000". A
  // bracket that is not closed leaves the whole text as the address. ":7000" gives an empty
  // address and a port.
  const std::size_t close = text.starts_with('[') ? text.find(']') : 0;
  const std::size_t colon =
      close == std::string_view::npos ? std::string_view::npos : text.find(':', close);
  if (colon == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// Fills the matching side. A field left empty matches anything, so ":5000" takes that port at any
// address, but at least one of the two has to be there.
Result<void, std::string> parse_from(std::string_view text, MapRule& rule) {
  const AddressAndPort parts = split_port(text);
  if (parts.port) {
    rule.from_port = port_of(*parts.port);
    if (!rule.from_port) return Unexpected{quoted_value(*parts.port) + " is no port"};
  }
  if (parts.address.empty()) {
    if (!parts.port) return Unexpected{std::string("nothing to match before '='")};
    return {};
  }
  std::string_view address = parts.address;
  std::optional<std::string_view> length;
  // A prefix length is read only when there is no port. With one, the slash stays in the text that
  // is parsed as an address.
  if (const std::size_t slash = address.rfind('/');
      slash != std::string_view::npos && !parts.port) {
    length = address.substr(slash + 1);
    address = address.substr(0, slash);
  }
  const auto parsed = numeric_address(address);
  if (!parsed) {
    return Unexpected{quoted_value(address) +
                      " is no numeric address (a.b.c.d, or an IPv6 address in brackets)"};
  }
  rule.from_address = captured_of(*parsed);
  const unsigned bits = rule.from_address->ipv6 ? IPV6_BITS : IPV4_BITS;
  // Without a length all the bits count, so the address has to match exactly. A given length is
  // held to the same limit, which matches() relies on to stay within the address bytes.
  rule.from_prefix = bits;
  if (length) {
    const auto prefix = parse_decimal(*length, bits);
    if (!prefix) {
      return Unexpected{quoted_value(*length) + " is no prefix length from 0 to " +
                        std::to_string(bits)};
    }
    rule.from_prefix = *prefix;
  }
  return {};
}

// Fills the sending side. What is left out stays unset and is settled in target_of(): ":6000"
// changes the port alone, an address alone keeps the captured port.
Result<void, std::string> parse_to(std::string_view text, MapRule& rule) {
  const AddressAndPort parts = split_port(text);
  if (parts.port) {
    rule.to_port = port_of(*parts.port);
    if (!rule.to_port) return Unexpected{quoted_value(*parts.port) + " is no port"};
    if (*rule.to_port == 0) return Unexpected{std::string("port 0 is no port to send to")};
  }
  if (parts.address.empty()) {
    if (!parts.port) return Unexpected{std::string("nothing to send to after '='")};
    return {};
  }
  rule.to_address = numeric_address(parts.address);
  if (!rule.to_address) {
    return Unexpected{quoted_value(parts.address) +
                      " is no numeric address (a.b.c.d, or an IPv6 address in brackets)"};
  }
  if (unspecified(*rule.to_address)) {
    return Unexpected{quoted_value(parts.address) + " is no host to send to"};
  }
  return {};
}

}  // namespace

CapturedDestination captured_destination(const output::UdpDatagram& datagram) {
  CapturedDestination destination;
  destination.address.ipv6 = datagram.addresses.ipv6;
  destination.address.bytes = datagram.addresses.destination;
  // For IPv4 only the first four bytes of the array mean anything. The rest are cleared so that
  // comparing whole arrays and unspecified() work.
  if (!destination.address.ipv6) {
    std::fill(destination.address.bytes.begin() + IPV4_ADDRESS_LEN, destination.address.bytes.end(),
              std::uint8_t{0});
  }
  destination.port = datagram.destination_port;
  return destination;
}

bool MapRule::matches(const CapturedDestination& destination) const {
  if (from_port && *from_port != destination.port) return false;
  if (!from_address) return true;
  // The families have to agree as captured, so an IPv4-mapped IPv6 destination is not matched by
  // an IPv4 rule, though it is later sent to as IPv4.
  if (from_address->ipv6 != destination.address.ipv6) return false;
  // Whole bytes are compared first, then the bits left over. A prefix of 20 compares 2 bytes and
  // then 4 bits of the third with the mask 0xF0. A prefix of 0 compares nothing and takes any
  // address of the family. At 128 `rest` is 0, and returning there keeps bytes[16] from being
  // read.
  const unsigned whole = from_prefix / 8;
  if (!std::equal(from_address->bytes.begin(), from_address->bytes.begin() + whole,
                  destination.address.bytes.begin())) {
    return false;
  }
  const unsigned rest = from_prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - rest));
  return (from_address->bytes[whole] & mask) == (destination.address.bytes[whole] & mask);
}

Result<MapRule, std::string> parse_map_rule(std::string_view text) {
  MapRule rule;
  rule.text = std::string(text);
  // The first '=' splits the rule; any later one falls to the sending side and fails there.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    return Unexpected{std::string("no '=' between what to match and where to send")};
  }
  auto from = parse_from(text.substr(0, equals), rule);
  if (!from) return Unexpected{std::move(from).error()};
  auto to = parse_to(text.substr(equals + 1), rule);
  if (!to) return Unexpected{std::move(to).error()};
  return rule;
}

// The order of the rules matters, as only the first match is used. The port comes from that rule,
// else from the capture. The address comes from the rule, else from `host`, else from the capture,
// so a rule that names only a port still sends to `host`.
Target target_of(const CapturedDestination& captured, const std::optional<SocketAddress>& host,
                 std::span<const MapRule> rules) {
  const auto rule = std::find_if(rules.begin(), rules.end(),
                                 [&captured](const MapRule& r) { return r.matches(captured); });
  const MapRule* matched = rule == rules.end() ? nullptr : &*rule;
  const std::uint16_t port =
      matched != nullptr && matched->to_port ? *matched->to_port : captured.port;
  if (port == 0) return Unsendable::PortZero;
  SocketAddress address = socket_address_of(captured.address, port);
  if (matched != nullptr && matched->to_address) {
    address = *SocketAddress::from_sockaddr(matched->to_address->get(), port);
  } else if (host) {
    address = *SocketAddress::from_sockaddr(host->get(), port);
  }
  if (unspecified(address)) return Unsendable::UnspecifiedHost;
  return address;
}

// Goes through socket_address_of(), so an IPv4-mapped address is shown in its IPv4 form.
std::string captured_text(const CapturedDestination& destination) {
  return socket_address_of(destination.address, destination.port).to_string();
}

}  // namespace qps::play
