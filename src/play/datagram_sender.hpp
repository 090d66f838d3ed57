#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "net/send_failures.hpp"
#include "net/socket_address.hpp"

namespace qps::play {

// How the socket is set up, beyond its destination.
struct SenderOptions {
  std::optional<SocketAddress> source;  // bound before connecting; none: any free port
  std::optional<int> ttl;               // hops: multicast ones for a group
  unsigned interface = 0;               // outgoing interface of a group; 0: the system's
  bool broadcast = false;               // may send to a broadcast address
};

// The player's one UDP socket, connected to the destination. Sends batches
// with sendmmsg, waiting while the send buffer is full, and counts what did
// not get there as far as the system can tell: sends that failed, and
// datagrams that the destination refused (an ICMP error the system reports
// later). Such failures never stop the show.
class DatagramSender {
 public:
  // The most datagrams one send() takes.
  static constexpr std::size_t BATCH = 64;

  // A socket of `destination`'s family set up as `options` say, then
  // connected. Fails with the error of the socket call that failed; a
  // broadcast destination without options.broadcast fails with EACCES.
  static Result<DatagramSender, IoError> connect(const SocketAddress& destination,
                                                 const SenderOptions& options);

  // Sends each payload as one datagram, in order; says how many datagrams
  // and bytes went. A send that fails is counted and the next ones are
  // still sent.
  Sent send(std::span<const std::span<const std::byte>> payloads);
  // Counts the refusals the system has reported since the last call.
  void collect_refusals();

  std::uint64_t failed() const { return failures_.failed(); }
  // The display text of the last failure; empty when none.
  const std::string& last_failure() const { return failures_.last(); }

 private:
  DatagramSender(UniqueFd socket, bool ipv4) : socket_(std::move(socket)), ipv4_(ipv4) {}

  UniqueFd socket_;
  bool ipv4_;
  SendFailures failures_;
};

}  // namespace qps::play
