#pragma once

#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "net/socket_address.hpp"
#include "runtime/event_loop.hpp"

namespace qps {

// Turns address text into socket addresses: a numeric address at once, on
// this thread; anything else through lookup_socket_addresses on a thread of
// its own while `loop` keeps turning.
Result<std::vector<SocketAddress>, IoError> resolve_socket_addresses(EventLoop& loop,
                                                                     std::string_view text);

}  // namespace qps
