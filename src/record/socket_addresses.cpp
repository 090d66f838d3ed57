#include "record/socket_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "net/resolve.hpp"
#include "record/record_texts.hpp"

namespace qps::record {

namespace {

IoError invalid(std::string text) {
  return IoError::message(IoError::Kind::InvalidInput, std::move(text));
}

// What is wrong with the host part of "HOST:PORT" that is no numeric
// address, when it is no name either: looked up, it would fail later with
// the resolver's less telling text, or be taken as a name after all.
std::optional<IoError> host_problem(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A faulty port keeps the replay's text, which the lookup gives.
  if (!parse_lookup_port(text.substr(colon + 1))) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  if (host.empty()) return invalid(std::string(NO_HOST_CAUSE));
  const std::string alone = std::string(host) + ":0";
  if (host.front() == '[' && host.back() == ']' && host.size() >= 2) {
    if (!parse_numeric_socket_address(alone)) {
      return invalid(invalid_address_cause(host.substr(1, host.size() - 2), true));
    }
  } else if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    if (!parse_numeric_socket_address(alone)) return invalid(invalid_address_cause(host, false));
  }
  return std::nullopt;
}

// An address as the host it reaches: IPv4-mapped IPv6 as IPv4.
struct Host {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Host&) const = default;

  explicit Host(const SocketAddress& address) {
    if (address.family() == AF_INET) {
      const auto& ipv4 = reinterpret_cast<const sockaddr_in*>(address.get())->sin_addr;
      std::memcpy(bytes.data(), &ipv4, sizeof ipv4);
      return;
    }
    const auto& ipv6_address = reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&ipv6_address)) {
      std::memcpy(bytes.data(), &ipv6_address.s6_addr[12], 4);
      return;
    }
    ipv6 = true;
    std::memcpy(bytes.data(), &ipv6_address, sizeof ipv6_address);
  }

  bool unspecified() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  }
  bool loopback() const {
    if (!ipv6) return bytes[0] == 127;
    return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
           bytes[15] == 1;
  }
  // Where the system sends what is sent to it: 0.0.0.0 and :: mean here.
  Host reached() const {
    Host host = *this;
    if (unspecified()) {
      host.bytes[0] = ipv6 ? 0 : 127;
      host.bytes[ipv6 ? 15 : 3] = 1;
    }
    return host;
  }
};

// Whether `host` is an address of this machine's interfaces.
bool local(const Host& host) {
  if (host.loopback()) return true;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return false;
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(interfaces, &::freeifaddrs);
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const auto address = SocketAddress::from_sockaddr(entry->ifa_addr, 0);
    if (address && Host(*address) == host) return true;
  }
  return false;
}

}  // namespace

bool reaches_listener(const SocketAddress& destination, const SocketAddress& listening,
                      bool ipv6_only) {
  if (destination.port() != listening.port()) return false;
  const Host to = Host(destination).reached();
  const Host bound(listening);
  if (!bound.unspecified()) return to == bound;
  // Bound to every address: IPv4 ones, or IPv6 ones and IPv4 ones too.
  const bool takes = bound.ipv6 ? (to.ipv6 || !ipv6_only) : !to.ipv6;
  return takes && local(to);
}

Result<std::vector<SocketAddress>, IoError> destination_addresses(std::string_view text) {
  std::vector<SocketAddress> addresses;
  if (auto numeric = parse_numeric_socket_address(text)) {
    addresses.push_back(*numeric);
  } else if (auto problem = host_problem(text)) {
    return Unexpected{std::move(*problem)};
  } else {
    auto found = lookup_socket_addresses(std::string(text));
    if (!found) return Unexpected{std::move(found).error()};
    addresses = std::move(*found);
    // The replay uses a name's IPv4 address; "localhost" should mean the
    // same here, not ::1, which a host listening on IPv4 never hears.
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const SocketAddress& address) { return address.family() == AF_INET; });
  }
  // Nothing can be sent to port 0, nor be sent to one listening there.
  if (!addresses.empty() && addresses.front().port() == 0) {
    return Unexpected{IoError::message(IoError::Kind::InvalidInput, std::string(PORT_ZERO_CAUSE))};
  }
  return addresses;
}

Result<std::vector<SocketAddress>, IoError> listen_addresses(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    if (text.rfind(':') == 0) return Unexpected{invalid(std::string(NO_LISTEN_ADDRESS_CAUSE))};
    return destination_addresses(text);
  }
  // A port alone: every IPv4 address. Anything else without a port is no
  // address, as for the replay.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return Unexpected{IoError::message(IoError::Kind::InvalidInput, "invalid socket address")};
  }
  if (!parse_decimal(text, 65535)) {
    return Unexpected{IoError::message(IoError::Kind::InvalidInput, "invalid port value")};
  }
  return destination_addresses("0.0.0.0:" + std::string(text));
}

}  // namespace qps::record
