#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"

namespace qps::testing {

// 127.0.0.1 with `port`.
sockaddr_in loopback_address(std::uint16_t port);

// A UDP socket on 127.0.0.1 that records the kernel's software timestamp of
// each datagram. On loopback the kernel stamps a datagram while it queues
// it, inside the sender's send call, so the gap between two stamps is never
// shorter than the gap between the two sends, however late they are read.
class UdpReceiver {
 public:
  // Port 0 lets the system choose; `host` is an address of 127.0.0.0/8.
  // Returns once the kernel stamps datagrams, or at once where stamps are
  // refused (under qemu-user).
  explicit UdpReceiver(std::uint16_t port = 0, const std::string& host = "127.0.0.1");

  std::uint16_t port() const { return port_; }
  // For a poll over several receivers; readable when a datagram waits.
  int native_handle() const { return socket_.get(); }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  struct Datagram {
    std::string payload;
    std::uint16_t source_port;
    // Kernel time (CLOCK_REALTIME) of queueing; zero if none was taken.
    std::chrono::nanoseconds received;
  };
  // The next datagram, or nullopt when none came within `timeout`.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout);

 private:
  // Sends itself empty datagrams until one comes back stamped.
  void wait_for_kernel_timestamps();

  UniqueFd socket_;
  std::string host_;
  std::uint16_t port_ = 0;
};

}  // namespace qps::testing
