#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "format/timestamp.hpp"
#include "net/socket_address.hpp"
#include "output/udp_datagram.hpp"

namespace qps::record {

// One datagram as received: what a record needs of it.
struct ReceivedDatagram {
  Timestamp time;  // the kernel's receive time, in nanoseconds
  // The sender's address and port, the address the datagram was sent to
  // (the listening address where the system does not tell) and the
  // listening port. IPv6 addresses when listening on IPv6. The payload
  // views the receiver's buffer.
  output::UdpDatagram datagram;
  bool too_large = false;  // over MAX_REPLAY_PAYLOAD: the replay cannot send it
};

// The listening socket: receives datagrams in batches, with their kernel
// times, destinations and the count of those the kernel had to drop.
class DatagramReceiver {
 public:
  // The most datagrams one receive() takes: one system call for many
  // datagrams when they come fast.
  static constexpr std::size_t BATCH = 64;

  // A non-blocking UDP socket bound to `address`, with a receive buffer of
  // `buffer_bytes` (forced past the system's limit where privileges allow,
  // else up to it). Fails with the error of the socket call that failed.
  static Result<DatagramReceiver, IoError> open(const SocketAddress& address, int buffer_bytes);

  DatagramReceiver(DatagramReceiver&&) noexcept;
  DatagramReceiver& operator=(DatagramReceiver&&) = delete;
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;
  ~DatagramReceiver();

  // Takes up to `most` (at most BATCH) datagrams that wait, without waiting
  // for any: empty when none waits. The datagrams and their payloads stay
  // valid until the next receive().
  Result<std::span<const ReceivedDatagram>, IoError> receive(std::size_t most);

  // The datagrams the kernel dropped for want of room in the receive buffer
  // (or as damaged) since the socket was opened.
  std::uint64_t drops();

  int fd() const { return socket_.get(); }
  // The address bound, with the port the system chose for port 0.
  const SocketAddress& local() const { return local_; }

 private:
  struct Batch;
  DatagramReceiver(UniqueFd socket, const SocketAddress& local);
  void note_drops(std::uint32_t count);

  UniqueFd socket_;
  SocketAddress local_;
  std::unique_ptr<Batch> batch_;
  std::uint32_t drops_seen_ = 0;  // the kernel's 32-bit count, last seen
  std::uint64_t drops_ = 0;
};

}  // namespace qps::record
