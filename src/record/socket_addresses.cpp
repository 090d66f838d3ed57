#include "record/socket_addresses.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "net/resolve.hpp"
#include "record/record_texts.hpp"

namespace qps::record {

Result<std::vector<SocketAddress>, IoError> destination_addresses(std::string_view text) {
  std::vector<SocketAddress> addresses;
  if (auto numeric = parse_numeric_socket_address(text)) {
    addresses.push_back(*numeric);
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
  if (text.find(':') != std::string_view::npos) return destination_addresses(text);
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
