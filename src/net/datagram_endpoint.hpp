#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "net/socket_address.hpp"
#include "runtime/event_loop.hpp"

namespace qps {

// The program's one UDP socket: bound once, connected once, then used for
// every datagram. Never reads. The loop must outlive the endpoint.
class DatagramEndpoint {
 public:
  // Resolves `local_address` and binds a new non-blocking socket to the
  // first address that takes it. Fails with the last address's error, or
  // "could not resolve to any address" when there was none.
  static Result<DatagramEndpoint, IoError> bind(EventLoop& loop, std::string_view local_address);

  // Takes over a socket that is already connected, such as one end of a
  // datagram socket pair, and watches it like a bound one.
  static Result<DatagramEndpoint, IoError> adopt(EventLoop& loop, UniqueFd socket);

  DatagramEndpoint(DatagramEndpoint&& other) noexcept;
  DatagramEndpoint& operator=(DatagramEndpoint&&) = delete;
  DatagramEndpoint(const DatagramEndpoint&) = delete;
  DatagramEndpoint& operator=(const DatagramEndpoint&) = delete;
  // Stops watching the socket and closes it.
  ~DatagramEndpoint();

  // Resolves `destination` and connects to the first address that accepts;
  // the last address's error, or "could not resolve to any address".
  Result<void, IoError> connect(std::string_view destination);
  // The same over addresses already resolved.
  Result<void, IoError> connect_addresses(std::span<const SocketAddress> addresses);

  // Sends `payload` as one datagram to the connected destination, waiting
  // for room in the send buffer when it is full. `payload` is only read
  // during the call. Returns the bytes sent: always the payload's length.
  Result<std::size_t, IoError> send(std::span<const std::byte> payload);

  int native_handle() const { return socket_.get(); }

 private:
  DatagramEndpoint(EventLoop& loop, UniqueFd socket) : loop_(&loop), socket_(std::move(socket)) {}

  EventLoop* loop_;
  UniqueFd socket_;
};

}  // namespace qps
