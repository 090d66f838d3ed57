#pragma once

// Sending datagrams on a UDP socket and counting what did not get there, as
// far as the system can tell: sends that failed, and datagrams refused on
// the way (an ICMP error the system reports later). Shared by every
// program that sends on; such failures never stop it.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "net/socket_address.hpp"

namespace qps {

// Asks the system to queue each refusal of a datagram sent on `fd` (IPv4
// when `ipv4`, else IPv6) as a report of its own, so that every refused
// datagram is counted, not only those whose refusal fails the next send;
// and drops whatever else comes back, which is not ours to read and, left
// queued, would take the room the reports are queued in.
Result<void, IoError> ask_for_refusals(int fd, bool ipv4);

// Whether `code` is an error an ICMP report sets on the socket, which then
// fails the next send once. Others (a full send buffer, a blackhole route)
// are the datagram's own.
bool may_be_report(int code);

// The count of datagrams that did not get there, and the text of the last
// failure.
class SendFailures {
 public:
  // The display text of a failure's error number.
  using Describe = std::string (*)(int code);
  // Told where each refused datagram had been sent, when the system says.
  using Refused = std::function<void(const SocketAddress& destination)>;

  SendFailures() = default;
  explicit SendFailures(Describe describe) : describe_(describe) {}

  void on_refusal(Refused refused) { refused_ = std::move(refused); }

  void count(int code);
  // Counts the refusals queued on `fd` since the last call. Reports of
  // sends that failed at once are not counted again.
  void collect(int fd, bool ipv4);
  // Collects as collect() does, and says whether a report of this machine's
  // own with `code` was among them: the send that just failed with `code`
  // failed on its own account, not for an earlier datagram's refusal.
  bool collect_after(int fd, bool ipv4, int code);

  std::uint64_t failed() const { return failed_; }
  // The display text of the last failure; empty when none.
  const std::string& last() const { return last_; }

 private:
  Describe describe_ = [](int code) { return IoError::from_errno(code).display(); };
  Refused refused_;
  std::uint64_t failed_ = 0;
  int last_code_ = 0;
  std::string last_;
};

// What a send_messages() got out.
struct Sent {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
};

// Sends `messages` on the UDP socket `fd` (of IPv4 when `ipv4`) with
// sendmmsg and `flags`, each datagram tried at most twice: a send that
// fails with an error an earlier datagram's refusal may have set goes once
// more, since that refusal is counted from the error queue. Any other
// failure is counted in `failures` once, `failed` is told the index of its
// message, and the next datagrams still go.
Sent send_messages(int fd, bool ipv4, std::span<mmsghdr> messages, int flags,
                   SendFailures& failures,
                   const std::function<void(std::size_t index)>& failed = {});

}  // namespace qps
