#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "net/socket_address.hpp"

namespace qps {

// The error of a name that resolved to no address at all: "could not
// resolve to any address".
IoError no_address();

// The port of a "host:port" text on the lookup path: optional "+", then
// decimal digits, value 0 to 65535.
std::optional<std::uint16_t> parse_lookup_port(std::string_view text);

// The blocking lookup: splits `text` at its last ":" and asks the system
// resolver for the host part. Fails with "invalid socket address",
// "invalid port value", "failed to lookup address information: " and the
// resolver's text, or the errno of a system error. The list may be empty.
Result<std::vector<SocketAddress>, IoError> lookup_socket_addresses(const std::string& text);

}  // namespace qps
