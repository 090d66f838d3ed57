#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "net/send_failures.hpp"
#include "net/socket_address.hpp"
#include "play/play_error.hpp"

namespace qps::play {

// How the sockets are set up, beyond their destinations.
struct SenderOptions {
  // Where to send from (-s): per family, the address to bind; none: any
  // free port (or the captured one, see socket_for()).
  std::optional<SocketAddress> source_ipv4;
  std::optional<SocketAddress> source_ipv6;
  std::string source_text;  // as given, for messages
  std::optional<int> ttl;   // hops: multicast ones for a group
  unsigned interface = 0;   // outgoing interface of the groups; 0: the system's
  bool broadcast = false;   // may send to a broadcast address
};

// What was sent to one destination.
struct DestinationCounts {
  SocketAddress address;
  std::uint64_t datagrams = 0;  // taken by the system
  std::uint64_t bytes = 0;
  std::uint64_t failed = 0;  // sends that failed, and refusals reported
};

// One datagram to send: its payload, where to and from which socket.
struct Message {
  std::span<const std::byte> payload;
  std::uint32_t destination = 0;
  std::uint32_t socket = 0;
};

// The player's UDP sockets and the destinations they send to. One socket
// connected to one destination, or one per family sending to each
// datagram's own destination; with the captured source ports, one per
// port. Sends batches with sendmmsg, waiting while a send buffer is full,
// and counts what did not get there as far as the system can tell, per
// destination: sends that failed, and datagrams that the destination
// refused (an ICMP error the system reports later). Such failures never
// stop the show.
class DatagramSender {
 public:
  // The most datagrams one sendmmsg takes.
  static constexpr std::size_t BATCH = 64;

  explicit DatagramSender(SenderOptions options);
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;

  // The first of `addresses` that a socket connects to, sending from
  // `source_port` when given: destination 0, and socket 0 for it. Fails
  // with the last address's error.
  Result<void, PlayError> connect(std::span<const SocketAddress> addresses,
                                  std::optional<std::uint16_t> source_port = std::nullopt);
  // A further socket connected to destination 0, from `source_port`.
  Result<std::uint32_t, PlayError> connected_socket(std::uint16_t source_port);

  // The socket that sends to destinations of `family`, from `source_port`
  // when given: made on first use.
  Result<std::uint32_t, PlayError> socket_for(int family, std::optional<std::uint16_t> source_port);
  // The number of `address`, checked once that it can be sent to (its
  // route, a broadcast address without permission, a group of a link's
  // scope without an interface).
  Result<std::uint32_t, PlayError> destination(const SocketAddress& address);

  // Sends each payload as one datagram, in order. A send that fails is
  // counted and the next ones are still sent.
  void send(std::span<const Message> messages);
  // Counts the refusals the system has reported since the last call.
  void collect_refusals();
  // Goes once through what a send does, sending nothing, so that the
  // first datagram meets no code or memory not yet touched.
  void warm_up();

  std::uint64_t datagrams() const { return datagrams_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t failed() const { return failures_.failed(); }
  // The display text of the last failure; empty when none.
  const std::string& last_failure() const { return failures_.last(); }
  const std::vector<DestinationCounts>& destinations() const { return destinations_; }
  std::size_t sockets() const { return sockets_.size(); }

 private:
  struct Socket {
    UniqueFd fd;
    bool ipv4 = true;
    bool connected = false;
    std::optional<std::uint16_t> source_port;
  };

  // What is wrong with sending to `address` at all, before any socket.
  Result<void, PlayError> destination_check(const SocketAddress& address) const;
  enum class Use {
    Unconnected,  // sends to each datagram's own destination
    Connected,    // sends to one destination only
    Probe,        // connected only to see whether a destination takes datagrams
  };
  Result<UniqueFd, PlayError> open_socket(int family, const SocketAddress& for_destination,
                                          std::optional<std::uint16_t> source_port, Use use);
  void send_run(const Socket& socket, std::span<const Message> messages);
  std::uint32_t index_of(const SocketAddress& address);

  SenderOptions options_;
  std::vector<Socket> sockets_;
  std::vector<DestinationCounts> destinations_;
  std::unordered_map<std::string, std::uint32_t> numbers_;  // by the address's bytes
  SendFailures failures_;
  std::uint64_t datagrams_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace qps::play
