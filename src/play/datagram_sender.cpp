#include "play/datagram_sender.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "net/address_text.hpp"
#include "net/send_failures.hpp"

namespace qps::play {

namespace {

Result<void, IoError> set_option(int fd, int level, int name, const void* value, socklen_t length) {
  if (::setsockopt(fd, level, name, value, length) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  return {};
}

Result<void, IoError> set_int(int fd, int level, int name, int value) {
  return set_option(fd, level, name, &value, sizeof value);
}

// Hops and the outgoing interface, for a group or for any other destination.
Result<void, IoError> set_route(int fd, const SocketAddress& destination,
                                const SenderOptions& options) {
  const bool ipv4 = destination.family() == AF_INET;
  const bool group = is_multicast(destination);
  if (options.ttl) {
    const int name = ipv4 ? (group ? IP_MULTICAST_TTL : IP_TTL)
                          : (group ? IPV6_MULTICAST_HOPS : IPV6_UNICAST_HOPS);
    auto set = set_int(fd, ipv4 ? IPPROTO_IP : IPPROTO_IPV6, name, *options.ttl);
    if (!set) return set;
  }
  if (options.interface != 0 && group) {
    if (ipv4) {
      ip_mreqn request{};
      request.imr_ifindex = static_cast<int>(options.interface);
      return set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request);
    }
    return set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(options.interface));
  }
  return {};
}

}  // namespace

Result<DatagramSender, IoError> DatagramSender::connect(const SocketAddress& destination,
                                                        const SenderOptions& options) {
  // Blocking: a full send buffer makes the player wait, never drop.
  UniqueFd socket(::socket(destination.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Unexpected{IoError::from_errno(errno)};
  const int fd = socket.get();
  const bool ipv4 = destination.family() == AF_INET;
  if (options.broadcast) {
    auto set = set_int(fd, SOL_SOCKET, SO_BROADCAST, 1);
    if (!set) return Unexpected{std::move(set).error()};
  }
  auto refusals = ask_for_refusals(fd, ipv4);
  if (!refusals) return Unexpected{std::move(refusals).error()};
  auto routed = set_route(fd, destination, options);
  if (!routed) return Unexpected{std::move(routed).error()};
  if (options.source && ::bind(fd, options.source->get(), options.source->length()) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  int connected = 0;
  do {
    connected = ::connect(fd, destination.get(), destination.length());
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return Unexpected{IoError::from_errno(errno)};
  return DatagramSender(std::move(socket), ipv4);
}

Sent DatagramSender::send(std::span<const std::span<const std::byte>> payloads) {
  std::array<iovec, BATCH> vectors{};
  std::array<mmsghdr, BATCH> messages{};
  Sent total;
  while (!payloads.empty()) {
    const std::size_t count = std::min(payloads.size(), messages.size());
    for (std::size_t i = 0; i < count; ++i) {
      // sendmmsg only reads the payload.
      vectors[i] = {const_cast<std::byte*>(payloads[i].data()), payloads[i].size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const Sent sent =
        send_messages(socket_.get(), ipv4_, std::span(messages.data(), count), 0, failures_);
    total.datagrams += sent.datagrams;
    total.bytes += sent.bytes;
    payloads = payloads.subspan(count);
  }
  return total;
}

void DatagramSender::collect_refusals() { failures_.collect(socket_.get(), ipv4_); }

}  // namespace qps::play
