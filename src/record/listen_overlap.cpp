#include "record/listen_overlap.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qps::record {

namespace {

// An address as the datagrams it takes: IPv4-mapped IPv6 as IPv4.
struct Host {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope = 0;
  bool operator==(const Host&) const = default;

  explicit Host(const SocketAddress& address) {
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

  bool unspecified() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  }
  // Whether a socket bound to this takes what is sent to `other` as well.
  bool takes(const Host& other) const { return unspecified() && (ipv6 || !other.ipv6); }
};

}  // namespace

Overlap listen_overlap(const SocketAddress& earlier, const SocketAddress& later) {
  if (earlier.port() != later.port()) return Overlap::None;
  const Host before(earlier);
  const Host after(later);
  if (before == after) return Overlap::Same;
  if (before.takes(after)) return Overlap::EarlierTakesAll;
  if (after.takes(before)) return Overlap::LaterTakesAll;
  return Overlap::None;
}

}  // namespace qps::record
