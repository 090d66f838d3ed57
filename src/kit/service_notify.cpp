#include "kit/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace qps::kit {

namespace {

std::optional<std::uint64_t> number_in(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  return value;
}

}  // namespace

ServiceNotifier ServiceNotifier::from_environment() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return {};
  std::chrono::microseconds watchdog{0};
  const auto usec = number_in(std::getenv("WATCHDOG_USEC"));
  const auto pid = number_in(std::getenv("WATCHDOG_PID"));
  // A watchdog meant for another process (this one's parent) is not ours.
  if (usec && (!pid || *pid == static_cast<std::uint64_t>(::getpid()))) {
    watchdog = std::chrono::microseconds(static_cast<std::int64_t>(*usec));
  }
  return ServiceNotifier(path, watchdog);
}

ServiceNotifier::ServiceNotifier(const std::string& path, std::chrono::microseconds watchdog)
    : path_(path), watchdog_(watchdog) {
  // Only a path or an abstract name; anything else is no socket of ours.
  if (path.empty() || (path[0] != '/' && path[0] != '@')) return;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return;
  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

void ServiceNotifier::keep_alive(Clock::time_point now) {
  if (!enabled() || watchdog_.count() <= 0 || now < next_keep_alive_) return;
  next_keep_alive_ = now + watchdog_ / 2;
  send("WATCHDOG=1");
}

void ServiceNotifier::send(std::string_view message) {
  if (!enabled()) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.data(), path_.size());
  if (path_[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  // What the service manager does not take is lost; the show goes on.
  (void)::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address), length);
}

}  // namespace qps::kit
