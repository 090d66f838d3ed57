/*
 * Opens or adopts a datagram socket, has an event loop watch it, and connects and sends through
 * it. Both factories register the socket before they build the endpoint, so the destructor can
 * take any valid socket off the loop, which must outlive the endpoint. send works from the
 * readiness the loop remembers and clears it when the kernel says the socket would block.
 */
#include "net/datagram_endpoint.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "net/resolve.hpp"
#include "net/resolve_on_loop.hpp"

namespace qps {

namespace {

// epoll reports EPOLLERR and EPOLLHUP even when not asked for, so they are cleared along with
// EPOLLOUT.
constexpr std::uint32_t WRITE_READINESS = EPOLLOUT | EPOLLERR | EPOLLHUP;

}  // namespace

Result<DatagramEndpoint, IoError> DatagramEndpoint::bind(EventLoop& loop,
                                                         std::string_view local_address) {
  auto addresses = resolve_socket_addresses(loop, local_address);
  if (!addresses) return Unexpected{std::move(addresses).error()};

  // The first address that can be opened, bound and watched wins. If none can, the last failure is
  // returned; no_address() covers an empty list.
  std::optional<IoError> last_error;
  for (const SocketAddress& address : *addresses) {
    UniqueFd socket(::socket(address.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
      last_error = IoError::from_errno(errno);
      continue;
    }
    if (::bind(socket.get(), address.get(), address.length()) != 0) {
      last_error = IoError::from_errno(errno);
      continue;
    }
    auto watched = loop.add(socket.get(), EPOLLIN | EPOLLOUT);
    if (!watched) {
      last_error = std::move(watched).error();
      continue;
    }
    return DatagramEndpoint(loop, std::move(socket));
  }
  return Unexpected{last_error ? std::move(*last_error) : no_address()};
}

// The socket must already be non-blocking: adopt doesn't change its mode, and send relies on the
// WouldBlock error to go back to waiting.
Result<DatagramEndpoint, IoError> DatagramEndpoint::adopt(EventLoop& loop, UniqueFd socket) {
  auto watched = loop.add(socket.get(), EPOLLIN | EPOLLOUT);
  if (!watched) return Unexpected{std::move(watched).error()};
  return DatagramEndpoint(loop, std::move(socket));
}

// Moving the socket out keeps the other endpoint's destructor from removing a descriptor that this
// one now uses.
DatagramEndpoint::DatagramEndpoint(DatagramEndpoint&& other) noexcept
    : loop_(other.loop_), socket_(std::move(other.socket_)) {}

DatagramEndpoint::~DatagramEndpoint() {
  if (socket_.valid()) loop_->remove(socket_.get());
}

Result<void, IoError> DatagramEndpoint::connect(std::string_view destination) {
  auto addresses = resolve_socket_addresses(*loop_, destination);
  if (!addresses) return Unexpected{std::move(addresses).error()};
  return connect_addresses(*addresses);
}

Result<void, IoError> DatagramEndpoint::connect_addresses(
    std::span<const SocketAddress> addresses) {
  std::optional<IoError> last_error;
  for (const SocketAddress& address : addresses) {
    int status = 0;
    // A signal can interrupt connect; the same address is then tried again instead of being passed
    // over.
    do {
      status = ::connect(socket_.get(), address.get(), address.length());
    } while (status != 0 && errno == EINTR);
    // Connecting a datagram socket only sets its peer and sends nothing, so success doesn't show
    // that anyone listens.
    if (status == 0) return {};
    last_error = IoError::from_errno(errno);
  }
  return Unexpected{last_error ? std::move(*last_error) : no_address()};
}

Result<std::size_t, IoError> DatagramEndpoint::send(std::span<const std::byte> payload) {
  const int fd = socket_.get();
  for (;;) {
    loop_->wait_ready(fd, EPOLLOUT);
    const ssize_t sent = ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
    // Zero is a success too: an empty payload is a valid datagram.
    if (sent >= 0) return static_cast<std::size_t>(sent);
    IoError error = IoError::from_errno(errno);
    if (error.kind() != IoError::Kind::WouldBlock) return Unexpected{std::move(error)};
    // A full send buffer is normal under load: forget the stale readiness,
    // wait for the next report and send the same datagram again.
    loop_->clear_readiness(fd, WRITE_READINESS);
  }
}

}  // namespace qps
