#include "record/kernel_timestamps.hpp"

#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cstring>

#include "base/unique_fd.hpp"

namespace qps::record {

Timestamp realtime_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Timestamp{now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec)};
}

void wait_for_kernel_timestamps(std::chrono::milliseconds limit) {
  // A socket of its own, whose stamps show whether the kernel made them:
  // without one made on queueing, SO_TIMESTAMPING gives none at all.
  const UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof self;
  if (!probe.valid() ||
      ::setsockopt(probe.get(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) != 0 ||
      ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&self), &length) != 0) {
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // No loopback (a namespace without it): nothing to wait for.
    if (::sendto(probe.get(), "", 0, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self) !=
        0) {
      return;
    }
    pollfd ready{probe.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return;
    alignas(cmsghdr) std::array<char, 256> control{};
    msghdr message{};
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    if (::recvmsg(probe.get(), &message, 0) < 0) return;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_TIMESTAMPING) continue;
      // The software stamp comes first; the other two are hardware ones.
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
      if (stamp.tv_sec != 0 || stamp.tv_nsec != 0) return;
    }
  }
}

}  // namespace qps::record
