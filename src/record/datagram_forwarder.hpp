#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "net/send_failures.hpp"
#include "net/socket_address.hpp"
#include "record/datagram_receiver.hpp"

namespace qps::record {

// Sends each datagram received on to the live host, from a socket of its
// own, to one address and port or to the port each datagram was sent to,
// and counts what did not get there as far as the system tells, each
// once: sends that failed, and datagrams refused on the way (an ICMP error
// the system reports later). Never waits, so that a host that is down or
// slow never holds up the recording. Never sends on a datagram that it
// sent itself, so that one that comes back cannot go round for ever.
class DatagramForwarder {
 public:
  // A non-blocking UDP socket connected to `destination`. Fails with the
  // error of the socket call that failed (such as "Network is unreachable").
  static Result<DatagramForwarder, IoError> connect(const SocketAddress& destination);
  // A non-blocking UDP socket, left unconnected, that sends each datagram to
  // `host` at the datagram's own destination port. The route to `host` is
  // tried at `probe_port` first, so that a host the system cannot send to
  // fails here, as connect() does.
  static Result<DatagramForwarder, IoError> to_host(const SocketAddress& host,
                                                    std::uint16_t probe_port);

  // Sends the payloads, each as one datagram, in order, but those that
  // sent_it(). A send that fails is counted and the next ones are still
  // sent.
  void forward(std::span<const ReceivedDatagram> datagrams);
  // Whether `datagram` came from this forwarder's own socket.
  bool sent_it(const output::UdpDatagram& datagram) const;
  // Counts the refusals the system has reported since the last call.
  void collect_refusals();
  // For poll: POLLERR, reported without being asked for, says that refusals
  // wait to be collected.
  int fd() const { return socket_.get(); }

  std::uint64_t failed() const { return failures_.failed(); }
  // The display text of the last failure; empty when none.
  const std::string& last_failure() const { return failures_.last(); }

 private:
  DatagramForwarder(UniqueFd socket, bool ipv4, const output::IpAddresses& own,
                    std::uint16_t own_port)
      : socket_(std::move(socket)), ipv4_(ipv4), own_(own), own_port_(own_port) {}
  static std::string describe(int code);

  UniqueFd socket_;
  bool ipv4_;
  // For an unconnected socket: the host each datagram goes to, at its own
  // destination port.
  std::optional<SocketAddress> host_;
  // The socket's own address (in `source`, IPv4 as IPv4) and port.
  output::IpAddresses own_;
  std::uint16_t own_port_;
  SendFailures failures_{describe};
};

}  // namespace qps::record
