#include "support/udp_receiver.hpp"

#include <arpa/inet.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace qps::testing {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

UdpReceiver::UdpReceiver(std::uint16_t port, const std::string& host)
    : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), host_(host) {
  // SO_TIMESTAMPING rather than SO_TIMESTAMPNS: for a datagram queued before
  // stamping was on, the latter makes up a stamp at the time of the read,
  // while this one gives none, which shows.
  // qemu-user refuses the option (ENOPROTOOPT): there datagrams come without
  // a stamp, and only the tests that read stamps fail.
  const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  const bool stamped =
      ::setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
  // Room for every datagram of a test even if it is read late, the largest
  // ones too; past net.core.rmem_max where privileges allow.
  const int size = 4 << 20;
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in address = loopback_address(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) std::abort();
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::abort();
  }
  socklen_t length = sizeof address;
  ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (stamped) wait_for_kernel_timestamps();
}

void UdpReceiver::wait_for_kernel_timestamps() {
  // The kernel turns stamping on for the whole machine in deferred work a
  // moment after the first socket asks, which a busy machine can delay.
  const UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = loopback_address(port_);
  ::inet_pton(AF_INET, host_.c_str(), &to.sin_addr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::sendto(probe.get(), "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      std::abort();
    }
    const auto echo = receive(std::chrono::seconds(10));
    if (!echo) std::abort();
    if (echo->received.count() != 0) return;
  }
  std::abort();
}

std::optional<UdpReceiver::Datagram> UdpReceiver::receive(std::chrono::milliseconds timeout) {
  pollfd ready{socket_.get(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;

  std::array<char, 65536> buffer{};
  alignas(cmsghdr) std::array<char, 256> control{};
  sockaddr_in from{};
  iovec vector{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t size = ::recvmsg(socket_.get(), &message, 0);
  if (size < 0) return std::nullopt;

  Datagram datagram{std::string(buffer.data(), static_cast<std::size_t>(size)),
                    ntohs(from.sin_port), std::chrono::nanoseconds(0)};
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPING) {
      // The software stamp comes first; the other two are hardware ones.
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
      datagram.received =
          std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
    }
  }
  return datagram;
}

}  // namespace qps::testing
