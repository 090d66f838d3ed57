#pragma once

// What the kernel reports back about datagrams already sent: an ICMP
// "port unreachable" and the like, queued on a socket that asked for them
// with IP_RECVERR or IPV6_RECVERR, and read without blocking.

#include <cstdint>
#include <functional>
#include <string>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "net/socket_address.hpp"

namespace qps {

// Sets the UDP socket `fd` (IPv4 when `ipv4`) up to have every refusal
// queued as a report of its own, not only those that fail the next send,
// and to take in no datagram: what came back, left queued, would take the
// room the reports are queued in.
Result<void, IoError> queue_refusals(int fd, bool ipv4);

// Connects `fd` to `destination`, again when a signal interrupts it.
Result<void, IoError> connect_to(int fd, const SocketAddress& destination);

// Calls `reported` with the error number of every report queued on the
// datagram socket `fd` (IPv4 when `ipv4`, else IPv6), until none is left.
void drain_error_queue(int fd, bool ipv4, const std::function<void(int)>& reported);

// What a sender counts of the datagrams that did not get there as far as
// the system tells: sends that failed, and refusals it reported later.
class SendFailures {
 public:
  // `describe` gives an error number's text; asked only when the number
  // differs from the last one's.
  explicit SendFailures(std::string (*describe)(int code) = &error_text) : describe_(describe) {}

  // Counts one failure with the error number `code`.
  void count(int code);
  // Counts the refusals queued on the socket `fd` (IPv4 when `ipv4`).
  void collect(int fd, bool ipv4);

  std::uint64_t failed() const { return failed_; }
  // The text of the last failure; empty when none.
  const std::string& last() const { return last_; }

  // "Connection refused (os error 111)".
  static std::string error_text(int code);

 private:
  std::string (*describe_)(int code);
  std::uint64_t failed_ = 0;
  int last_code_ = 0;
  std::string last_;
};

}  // namespace qps
