#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"

namespace qps::testing {

// A UDP socket on 127.0.0.1 that records the kernel's receive time of each
// datagram, so gaps are measured where the datagrams arrive.
class UdpReceiver {
 public:
  // Port 0 lets the system choose.
  explicit UdpReceiver(std::uint16_t port = 0);

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  struct Datagram {
    std::string payload;
    std::uint16_t source_port;
    std::chrono::nanoseconds received;  // kernel time, CLOCK_REALTIME
  };
  // The next datagram, or nullopt when none came within `timeout`.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout);

 private:
  UniqueFd socket_;
  std::uint16_t port_ = 0;
};

}  // namespace qps::testing
