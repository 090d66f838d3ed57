#pragma once

// What a program run by systemd as a Type=notify service tells it: that it
// is ready, a status line for `systemctl status`, and that it still works
// (the watchdog). A datagram to $NOTIFY_SOCKET each, as the protocol has
// it; a few lines of our own rather than libsystemd, so that the programs
// keep to the C library. Does nothing outside such a service.

#include <chrono>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"

namespace qps::kit {

class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads NOTIFY_SOCKET, and WATCHDOG_USEC with WATCHDOG_PID, from the
  // environment; disabled without a socket.
  static ServiceNotifier from_environment();
  // A notifier for the socket at `path` ("@" for the abstract namespace),
  // fed at least every `watchdog` / 2 when that is above 0.
  ServiceNotifier(const std::string& path, std::chrono::microseconds watchdog);
  ServiceNotifier() = default;

  bool enabled() const { return socket_.valid(); }
  void ready() { send("READY=1"); }
  // At most once a second: `status` is built only when it is to be sent.
  template <typename Status>
  void status(Clock::time_point now, const Status& status) {
    if (!enabled() || now < next_status_) return;
    next_status_ = now + STATUS_INTERVAL;
    send("STATUS=" + status());
  }
  // Tells the watchdog the program still works, when it is due.
  void keep_alive(Clock::time_point now);
  void stopping() { send("STOPPING=1"); }

  static constexpr std::chrono::seconds STATUS_INTERVAL{1};

 private:
  void send(std::string_view message);

  UniqueFd socket_;
  std::string path_;
  std::chrono::microseconds watchdog_{0};
  Clock::time_point next_status_{};
  Clock::time_point next_keep_alive_{};
};

}  // namespace qps::kit
