/*
 * Reads the error queue of a datagram socket one message at a time and hands each extended error
 * found in the control data to the callback, on the calling thread. The message header is built
 * afresh every round, because recvmsg overwrites its name and control lengths.
 */
#include "net/error_queue.hpp"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qps {

void drain_error_queue(int fd, bool ipv4, const std::function<void(const ErrorReport&)>& reported) {
  for (;;) {
    // Room for the quoted start of the datagram, which is not looked at.
    std::array<char, 64> quoted{};
    // The CMSG macros read this buffer through cmsghdr pointers, so it needs that type's
    // alignment, which a plain char array does not promise.
    struct alignas(cmsghdr) {
      std::array<char, 512> bytes;
    } control{};
    sockaddr_storage destination{};
    iovec vector{quoted.data(), quoted.size()};
    msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes.data();
    message.msg_controllen = control.bytes.size();
    if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing more was reported
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      const bool error =
          ipv4 ? header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_RECVERR
               : header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_RECVERR;
      if (!error) continue;
      // Copied out rather than cast, so that the payload's alignment in the control buffer does
      // not matter.
      sock_extended_err extended{};
      std::memcpy(&extended, CMSG_DATA(header), sizeof extended);
      ErrorReport report;
      report.code = static_cast<int>(extended.ee_errno);
      report.local = extended.ee_origin == SO_EE_ORIGIN_LOCAL;
      // A name length of zero means the kernel gave no address; `destination` then stays unset in
      // the report.
      if (message.msg_namelen > 0) {
        const auto* name = reinterpret_cast<const sockaddr*>(&destination);
        const std::uint16_t port =
            name->sa_family == AF_INET
                ? ntohs(reinterpret_cast<const sockaddr_in*>(&destination)->sin_port)
                : ntohs(reinterpret_cast<const sockaddr_in6*>(&destination)->sin6_port);
        report.destination = SocketAddress::from_sockaddr(name, port);
      }
      reported(report);
    }
  }
}

}  // namespace qps
