/*
 * Joins a bound socket to the multicast group it listens on, through the membership option of the
 * address's own family; an address that is no group ends the call before any system call.
 */
#include "net/multicast_group.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/address_text.hpp"

namespace qps {

Result<void, IoError> join_multicast_group(int fd, const SocketAddress& address,
                                           const std::optional<std::string>& interface) {
  const bool ipv4 = address.family() == AF_INET;
  // Both views are made up front, but only the one that matches the family is read.
  const auto* ipv4_address = reinterpret_cast<const sockaddr_in*>(address.get());
  const auto* ipv6_address = reinterpret_cast<const sockaddr_in6*>(address.get());
  if (!is_multicast(address)) {
    if (!interface) return {};
    return Unexpected{
        IoError::message(IoError::Kind::InvalidInput, std::string(INTERFACE_WITHOUT_GROUP_CAUSE))};
  }
  // Index 0 leaves the choice of interface to the system. if_nametoindex returns 0 only on
  // failure, so a named interface cannot slip through as "any".
  unsigned index = 0;
  if (interface) {
    index = ::if_nametoindex(interface->c_str());
    if (index == 0) return Unexpected{IoError::from_errno(errno)};
  }
  int joined = 0;
  if (ipv4) {
    ip_mreqn request{};
    request.imr_multiaddr = ipv4_address->sin_addr;
    request.imr_ifindex = static_cast<int>(index);
    joined = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
  } else {
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = ipv6_address->sin6_addr;
    request.ipv6mr_interface = index;
    joined = ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request);
  }
  if (joined != 0) return Unexpected{IoError::from_errno(errno)};
  return {};
}

}  // namespace qps
