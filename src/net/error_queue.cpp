#include "net/error_queue.hpp"

#include <linux/errqueue.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/io_error.hpp"

namespace qps {

Result<void, IoError> queue_refusals(int fd, bool ipv4) {
  const int on = 1;
  if (::setsockopt(fd, ipv4 ? IPPROTO_IP : IPPROTO_IPV6, ipv4 ? IP_RECVERR : IPV6_RECVERR, &on,
                   sizeof on) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  sock_filter drop_all{BPF_RET | BPF_K, 0, 0, 0};
  const sock_fprog filter{1, &drop_all};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  return {};
}

Result<void, IoError> connect_to(int fd, const SocketAddress& destination) {
  int connected = 0;
  do {
    connected = ::connect(fd, destination.get(), destination.length());
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return Unexpected{IoError::from_errno(errno)};
  return {};
}

void drain_error_queue(int fd, bool ipv4, const std::function<void(int)>& reported) {
  for (;;) {
    // Room for the quoted start of the datagram, which is not looked at.
    std::array<char, 64> quoted{};
    struct alignas(cmsghdr) {
      std::array<char, 512> bytes;
    } control{};
    iovec vector{quoted.data(), quoted.size()};
    msghdr message{};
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
      sock_extended_err report{};
      std::memcpy(&report, CMSG_DATA(header), sizeof report);
      reported(static_cast<int>(report.ee_errno));
    }
  }
}

void SendFailures::count(int code) {
  ++failed_;
  if (code == last_code_) return;
  last_code_ = code;
  last_ = describe_(code);
}

void SendFailures::collect(int fd, bool ipv4) {
  drain_error_queue(fd, ipv4, [this](int code) { count(code); });
}

std::string SendFailures::error_text(int code) { return IoError::from_errno(code).display(); }

}  // namespace qps
