/*
 * Turns text and kernel socket addresses into SocketAddress values and back. Text starting with
 * '[' takes the IPv6 path and other text the IPv4 path; both build a sockaddr with no port and
 * hand it to from_sockaddr, which puts the port in. bound_to instead lets the kernel fill the
 * storage. Input that does not fit gives nullopt, with no word on which part failed.
 */
#include "net/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace qps {

// The limit is checked after each digit, so value is at most a 32-bit max before the next
// multiplication and 64 bits cannot overflow. With max 65535, "0080" gives 80 and "65536" fails at
// its last digit.
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

// Each round takes the number at the front and drops it with its dot. The fourth takes all that is
// left, so "1.2.3.4.5" fails there on "4.5".
std::optional<in_addr> parse_ipv4(std::string_view text) {
  std::uint32_t host_order = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view number = text.substr(0, dot);
    // A lone "0" passes but "01" does not, since some parsers read a leading zero as octal.
    if (number.size() > 1 && number[0] == '0') return std::nullopt;
    if (number.size() > 3) return std::nullopt;
    const auto value = parse_decimal(number, 255);
    if (!value) return std::nullopt;
    host_order = (host_order << 8) | *value;
    // The last number has no dot after it, so skipping one more would run past the end.
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  in_addr address{};
  address.s_addr = htonl(host_order);
  return address;
}

std::optional<SocketAddress> parse_ipv6_form(std::string_view text) {
  // "[" address ["%" zone] "]:" port
  const std::size_t close = text.find(']');
  if (text.empty() || text[0] != '[' || close == std::string_view::npos) return std::nullopt;
  // The length test must come first, as the bracket may be the last character. "[::1]:" passes
  // here and then fails on its empty port.
  if (close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
  const auto port = parse_decimal(text.substr(close + 2), 65535);
  if (!port) return std::nullopt;

  std::string_view inside = text.substr(1, close - 1);
  std::uint32_t zone = 0;
  if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
    // The zone must be a number: an interface name such as "eth0" is refused, and so is nothing
    // after the '%'.
    const auto parsed_zone = parse_decimal(inside.substr(percent + 1), UINT32_MAX);
    if (!parsed_zone) return std::nullopt;
    zone = *parsed_zone;
    inside = inside.substr(0, percent);
  }
  // inet_pton wants a terminated string; a longest IPv6 text is 45 bytes.
  char buffer[INET6_ADDRSTRLEN + 1];
  if (inside.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, inside.data(), inside.size());
  buffer[inside.size()] = '\0';
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, buffer, &address.sin6_addr) != 1) return std::nullopt;
  // Without a '%' the zone is 0, which to_string leaves out.
  address.sin6_scope_id = zone;
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&address),
                                      static_cast<std::uint16_t>(*port));
}

}  // namespace

// The family decides how many bytes are read, so `address` must point to a whole sockaddr_in or
// sockaddr_in6. `port` is in host order and replaces the port already there.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address,
                                                          std::uint16_t port) {
  SocketAddress result;
  if (address->sa_family == AF_INET) {
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, address, sizeof ipv4);
    ipv4.sin_port = htons(port);
    std::memcpy(&result.storage_, &ipv4, sizeof ipv4);
    result.length_ = sizeof ipv4;
    return result;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, address, sizeof ipv6);
    ipv6.sin6_port = htons(port);
    std::memcpy(&result.storage_, &ipv6, sizeof ipv6);
    result.length_ = sizeof ipv6;
    return result;
  }
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::bound_to(int fd) {
  SocketAddress result;
  // getsockname reads the length as the room available and overwrites it with the size of the
  // address.
  result.length_ = sizeof result.storage_;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&result.storage_), &result.length_) != 0) {
    return std::nullopt;
  }
  // port() and to_string() treat every family but AF_INET as IPv6, so others, such as a Unix
  // socket's, must stop here.
  if (result.family() != AF_INET && result.family() != AF_INET6) return std::nullopt;
  return result;
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
}

std::string SocketAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN];
  if (family() == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(&storage_);
    ::inet_ntop(AF_INET, &ipv4->sin_addr, buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(port());
  }
  const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
  ::inet_ntop(AF_INET6, &ipv6->sin6_addr, buffer, sizeof buffer);
  std::string text = "[";
  text += buffer;
  if (ipv6->sin6_scope_id != 0) {
    text += '%';
    text += std::to_string(ipv6->sin6_scope_id);
  }
  return text + "]:" + std::to_string(port());
}

std::optional<SocketAddress> parse_numeric_socket_address(std::string_view text) {
  if (!text.empty() && text[0] == '[') return parse_ipv6_form(text);
  // An IPv6 address without brackets also gets here; "::1:80" fails because nothing stands before
  // its first colon.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto ipv4 = parse_ipv4(text.substr(0, colon));
  const auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!ipv4 || !port) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = *ipv4;
  return SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&address),
                                      static_cast<std::uint16_t>(*port));
}

}  // namespace qps
