#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "net/socket_address.hpp"
#include "record/datagram_receiver.hpp"

namespace qps::record {

// Sends each datagram received on to the live host, from a socket of its
// own, and counts what did not get there as far as the system can tell:
// sends that failed, and datagrams the host refused (an ICMP error the
// system reports later). Never waits, so that a host that is down or slow
// never holds up the recording.
class DatagramForwarder {
 public:
  // A non-blocking UDP socket connected to `destination`. Fails with the
  // error of the socket call that failed (such as "Network is unreachable").
  static Result<DatagramForwarder, IoError> connect(const SocketAddress& destination);

  // Sends the payloads, each as one datagram, in order. A send that fails is
  // counted and the next ones are still sent.
  void forward(std::span<const ReceivedDatagram> datagrams);
  // Counts the refusals the system has reported since the last call.
  void collect_refusals();
  // For poll: POLLERR, reported without being asked for, says that refusals
  // wait to be collected.
  int fd() const { return socket_.get(); }

  std::uint64_t failed() const { return failed_; }
  // The display text of the last failure; empty when none.
  const std::string& last_failure() const { return last_failure_; }

 private:
  DatagramForwarder(UniqueFd socket, bool ipv4) : socket_(std::move(socket)), ipv4_(ipv4) {}
  void count_failure(int code);

  UniqueFd socket_;
  bool ipv4_;
  std::uint64_t failed_ = 0;
  int last_code_ = 0;
  std::string last_failure_;
};

}  // namespace qps::record
