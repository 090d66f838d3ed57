#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "net/error_queue.hpp"
#include "net/socket_address.hpp"
#include "record/datagram_receiver.hpp"

namespace qps::record {

// The text of a forward's failure with the error number `code`: the
// system's, said plainly for a blackhole route.
std::string forward_failure_text(int code);

// Sends each datagram received on to the live host, from a socket of its
// own, and counts what did not get there as far as the system tells, each
// once: sends that failed, and datagrams refused on the way (an ICMP error
// the system reports later). Never waits, so that a host that is down or
// slow never holds up the recording. Never sends on a datagram that it
// sent itself, so that one that comes back cannot go round for ever.
class DatagramForwarder {
 public:
  // A non-blocking UDP socket connected to `destination`. Fails with the
  // error of the socket call that failed (such as "Network is unreachable").
  static Result<DatagramForwarder, IoError> connect(const SocketAddress& destination);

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
  // Sends messages[0, count), each tried at most twice.
  void send(std::span<mmsghdr> messages);

  UniqueFd socket_;
  bool ipv4_;
  // The socket's own address (in `source`, IPv4 as IPv4) and port.
  output::IpAddresses own_;
  std::uint16_t own_port_;
  SendFailures failures_{&forward_failure_text};
};

}  // namespace qps::record
