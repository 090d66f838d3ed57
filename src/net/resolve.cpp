/*
 * Splits "host:port" text, checks the port, and only then asks the system resolver for the host,
 * so a malformed port fails without a lookup. The resolver sees no port; the parsed one is put
 * into each address it returns.
 */
#include "net/resolve.hpp"

#include <netdb.h>

#include <cerrno>
#include <memory>

#include "base/utf8.hpp"

namespace qps {

IoError no_address() {
  return IoError::message(IoError::Kind::InvalidInput, "could not resolve to any address");
}

std::optional<std::uint16_t> parse_lookup_port(std::string_view text) {
  // Only one sign is taken off: "+9763" gives 9763, while "++1" leaves "+1" for parse_decimal.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  const auto value = parse_decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

Result<std::vector<SocketAddress>, IoError> lookup_socket_addresses(const std::string& text) {
  // The last colon lets a bare "::1:9763" split into "::1" and "9763"; "[::1]" yields the port
  // text "1]", which is refused.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return Unexpected{IoError::message(IoError::Kind::InvalidInput, "invalid socket address")};
  }
  const auto port = parse_lookup_port(std::string_view(text).substr(colon + 1));
  if (!port) {
    return Unexpected{IoError::message(IoError::Kind::InvalidInput, "invalid port value")};
  }
  const std::string host = text.substr(0, colon);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no type set, getaddrinfo may list an address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status == EAI_SYSTEM) return Unexpected{IoError::from_errno(errno)};
  if (status != 0) {
    return Unexpected{IoError::message(
        IoError::Kind::Other,
        "failed to lookup address information: " + to_utf8_lossy(::gai_strerror(status)))};
  }
  // Taken over only after the status checks, since the list is set only on success.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    if (auto address = SocketAddress::from_sockaddr(entry->ai_addr, *port)) {
      addresses.push_back(*address);
    }
  }
  return addresses;
}

}  // namespace qps
