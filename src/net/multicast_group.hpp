#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "net/socket_address.hpp"

namespace qps {

// Why --interface was refused: it names where a group is joined, and the
// listening address is none.
inline constexpr std::string_view INTERFACE_WITHOUT_GROUP_CAUSE =
    "not a multicast group; --interface names the interface a group is joined on";

// Has the listening socket `fd`, bound to `address`, join the group when
// `address` is one (224.0.0.0/4, ff00::/8), on the interface named
// `interface`, or where the system routes the group when none is named.
// Does nothing for any other address, unless an interface is named: then
// fails with INTERFACE_WITHOUT_GROUP_CAUSE. Fails with the error of the
// call that failed ("No such device" for an unknown interface).
Result<void, IoError> join_multicast_group(int fd, const SocketAddress& address,
                                           const std::optional<std::string>& interface);

}  // namespace qps
