#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/unique_fd.hpp"
#include "net/socket_address.hpp"

namespace qps::testing {

// Sends datagrams on loopback, and tells when all of them have reached
// their sockets. The kernel passes datagrams on loopback through one queue
// per processor, first in, first out, so while it lives the calling thread
// is kept on the processor it runs on, and a datagram to itself coming back
// means every one sent before it has arrived.
class LoopbackSender {
 public:
  // From an address of its own on `host` ("127.0.0.1", "[::1]").
  explicit LoopbackSender(const std::string& host = "127.0.0.1");
  LoopbackSender(const LoopbackSender&) = delete;
  LoopbackSender& operator=(const LoopbackSender&) = delete;
  // Lets the thread run anywhere again.
  ~LoopbackSender();

  std::uint16_t port() const { return self_.port(); }

  // Sends `payload` as one datagram to `port` on `host`, or on the sender's
  // own host. Aborts when it cannot.
  void send(const std::string& payload, std::uint16_t port, const std::string& host = "");
  // Returns once everything sent has reached its socket; false when that
  // was not seen within `timeout`.
  bool wait_until_delivered(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::string host_;
  cpu_set_t saved_{};
  UniqueFd socket_;
  SocketAddress self_;
};

}  // namespace qps::testing
