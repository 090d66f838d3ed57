#include "net/resolve_on_loop.hpp"

#include <string>

#include "net/resolve.hpp"
#include "runtime/blocking_job.hpp"

namespace qps {

Result<std::vector<SocketAddress>, IoError> resolve_socket_addresses(EventLoop& loop,
                                                                     std::string_view text) {
  if (auto numeric = parse_numeric_socket_address(text)) {
    return std::vector<SocketAddress>{*numeric};
  }
  // The job owns its copy: the text it was given may not outlive it.
  return run_blocking(loop, [copy = std::string(text)] { return lookup_socket_addresses(copy); });
}

}  // namespace qps
