#include "record/datagram_forwarder.hpp"

#include <linux/errqueue.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qps::record {

namespace {

// Enough for a batch of the largest datagrams, where the system allows;
// a full buffer fails a send rather than wait.
constexpr int SEND_BUFFER_BYTES = 4 << 20;

}  // namespace

Result<DatagramForwarder, IoError> DatagramForwarder::connect(const SocketAddress& destination) {
  UniqueFd socket(::socket(destination.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Unexpected{IoError::from_errno(errno)};
  const int fd = socket.get();
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &SEND_BUFFER_BYTES, sizeof SEND_BUFFER_BYTES) !=
      0) {
    // Capped at net.core.wmem_max without the privilege; the default is no failure.
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER_BYTES, sizeof SEND_BUFFER_BYTES);
  }
  // Each refusal queued as a message of its own, so that every refused
  // datagram is counted, not only those whose refusal fails the next send.
  const bool ipv4 = destination.family() == AF_INET;
  const int on = 1;
  if (::setsockopt(fd, ipv4 ? IPPROTO_IP : IPPROTO_IPV6, ipv4 ? IP_RECVERR : IPV6_RECVERR, &on,
                   sizeof on) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  // Whatever the host sends back is not ours to read; left queued, it would
  // take the room the refusals are queued in.
  sock_filter drop_all{BPF_RET | BPF_K, 0, 0, 0};
  const sock_fprog filter{1, &drop_all};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  int connected = 0;
  do {
    connected = ::connect(fd, destination.get(), destination.length());
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return Unexpected{IoError::from_errno(errno)};
  return DatagramForwarder(std::move(socket), ipv4);
}

void DatagramForwarder::forward(std::span<const ReceivedDatagram> datagrams) {
  std::array<iovec, DatagramReceiver::BATCH> vectors{};
  std::array<mmsghdr, DatagramReceiver::BATCH> messages{};
  while (!datagrams.empty()) {
    const std::size_t count = std::min(datagrams.size(), messages.size());
    for (std::size_t i = 0; i < count; ++i) {
      const auto payload = datagrams[i].datagram.payload;
      // sendmmsg only reads the payload.
      vectors[i] = {const_cast<std::byte*>(payload.data()), payload.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < count) {
      const int sent = ::sendmmsg(socket_.get(), &messages[done],
                                  static_cast<unsigned>(count - done), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      // The datagram at `done` was not sent: a refusal reported for an
      // earlier one, a full send buffer, a route gone.
      count_failure(sent < 0 ? errno : EIO);
      ++done;
    }
    datagrams = datagrams.subspan(count);
  }
}

void DatagramForwarder::collect_refusals() {
  for (;;) {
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
    if (::recvmsg(socket_.get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing more was reported
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      const bool error =
          ipv4_ ? header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_RECVERR
                : header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_RECVERR;
      if (!error) continue;
      sock_extended_err reported{};
      std::memcpy(&reported, CMSG_DATA(header), sizeof reported);
      count_failure(static_cast<int>(reported.ee_errno));
    }
  }
}

void DatagramForwarder::count_failure(int code) {
  ++failed_;
  if (code == last_code_) return;
  last_code_ = code;
  last_failure_ = IoError::from_errno(code).display();
}

}  // namespace qps::record
