#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace qps {

// An IPv4 or IPv6 socket address with its port, as the socket calls take it.
class SocketAddress {
 public:
  // From a sockaddr of family AF_INET or AF_INET6 with `port` set on it.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, std::uint16_t port);
  // The address socket `fd` is bound to, with the port the system chose for
  // port 0; none when that cannot be read or is neither IPv4 nor IPv6.
  static std::optional<SocketAddress> bound_to(int fd);

  int family() const { return storage_.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const { return length_; }
  std::uint16_t port() const;

  // "127.0.0.1:9763", "[::1]:9763" or "[fe80::1%2]:9763".
  std::string to_string() const;

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

// Decimal digits, at least one, leading zeros allowed, no sign, value up to
// `max`; nullopt otherwise.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max);

// The numeric forms that need no lookup: "a.b.c.d:port" with no leading
// zeros in the four numbers, and "[ipv6]:port" or "[ipv6%zone]:port" with a
// decimal zone. Ports are decimal, leading zeros allowed, up to 65535.
// Anything else gives nullopt.
std::optional<SocketAddress> parse_numeric_socket_address(std::string_view text);

}  // namespace qps
