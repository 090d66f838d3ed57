#include "record/datagram_forwarder.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "format/network_constants.hpp"
#include "net/send_failures.hpp"
#include "record/record_texts.hpp"

namespace qps::record {

namespace {

// Enough for a batch of the largest datagrams, where the system allows;
// a full buffer fails a send rather than wait.
constexpr int SEND_BUFFER_BYTES = 4 << 20;

// The source address of `addresses`, an IPv4-mapped IPv6 address (as an
// IPv6 socket receives IPv4) as IPv4, so that the two compare.
output::IpAddresses source_only(const output::IpAddresses& addresses) {
  output::IpAddresses source;
  if (addresses.ipv6 &&
      std::equal(IPV4_MAPPED_PREFIX.begin(), IPV4_MAPPED_PREFIX.end(), addresses.source.begin())) {
    std::copy_n(addresses.source.begin() + IPV4_MAPPED_PREFIX.size(), IPV4_ADDRESS_LEN,
                source.source.begin());
  } else {
    source.ipv6 = addresses.ipv6;
    source.source = addresses.source;
  }
  return source;
}

// A non-blocking UDP socket of `family` with a large send buffer, that
// queues refusals.
Result<UniqueFd, IoError> forwarding_socket(int family) {
  UniqueFd socket(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Unexpected{IoError::from_errno(errno)};
  const int fd = socket.get();
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &SEND_BUFFER_BYTES, sizeof SEND_BUFFER_BYTES) !=
      0) {
    // Capped at net.core.wmem_max without the privilege; the default is no failure.
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER_BYTES, sizeof SEND_BUFFER_BYTES);
  }
  auto refusals = ask_for_refusals(fd, family == AF_INET);
  if (!refusals) return Unexpected{std::move(refusals).error()};
  return socket;
}

Result<void, IoError> connect_to(int fd, const SocketAddress& destination) {
  int connected = 0;
  do {
    connected = ::connect(fd, destination.get(), destination.length());
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return Unexpected{IoError::from_errno(errno)};
  return {};
}

// The address of `bound` as a datagram's source shows it.
output::IpAddresses source_of(const SocketAddress& bound) {
  output::IpAddresses own;
  if (bound.family() == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in*>(bound.get())->sin_addr;
    std::memcpy(own.source.data(), &address, sizeof address);
    return own;
  }
  own.ipv6 = true;
  const auto& address = reinterpret_cast<const sockaddr_in6*>(bound.get())->sin6_addr;
  std::memcpy(own.source.data(), &address, sizeof address);
  return source_only(own);
}

}  // namespace

Result<DatagramForwarder, IoError> DatagramForwarder::connect(const SocketAddress& destination) {
  auto socket = forwarding_socket(destination.family());
  if (!socket) return Unexpected{std::move(socket).error()};
  const int fd = socket->get();
  auto connected = connect_to(fd, destination);
  if (!connected) return Unexpected{std::move(connected).error()};
  // Where its datagrams come from, which connect() chose.
  const auto bound = SocketAddress::bound_to(fd);
  if (!bound) return Unexpected{IoError::from_errno(errno)};
  return DatagramForwarder(std::move(*socket), destination.family() == AF_INET, source_of(*bound),
                           bound->port());
}

Result<DatagramForwarder, IoError> DatagramForwarder::to_host(const SocketAddress& host,
                                                              std::uint16_t probe_port) {
  auto socket = forwarding_socket(host.family());
  if (!socket) return Unexpected{std::move(socket).error()};
  const int fd = socket->get();
  // Bound now, so that its port is known before the first send; bound to
  // every address, so that each send takes its route's.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(host.family());
  const auto wildcard = *SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&any), 0);
  if (::bind(fd, wildcard.get(), wildcard.length()) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  const auto bound = SocketAddress::bound_to(fd);
  if (!bound) return Unexpected{IoError::from_errno(errno)};
  // A socket of its own tries the route, and tells the address the
  // datagrams to the host come from; disconnecting the forwarding socket
  // afterwards would give up its port.
  const UniqueFd probe(::socket(host.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return Unexpected{IoError::from_errno(errno)};
  auto routed = connect_to(probe.get(), *SocketAddress::from_sockaddr(host.get(), probe_port));
  if (!routed) return Unexpected{std::move(routed).error()};
  const auto source = SocketAddress::bound_to(probe.get());
  if (!source) return Unexpected{IoError::from_errno(errno)};
  DatagramForwarder forwarder(std::move(*socket), host.family() == AF_INET, source_of(*source),
                              bound->port());
  forwarder.host_ = *SocketAddress::from_sockaddr(host.get(), 0);
  return forwarder;
}

bool DatagramForwarder::sent_it(const output::UdpDatagram& datagram) const {
  return datagram.source_port == own_port_ && source_only(datagram.addresses) == own_;
}

void DatagramForwarder::forward(std::span<const ReceivedDatagram> datagrams) {
  std::array<iovec, DatagramReceiver::BATCH> vectors{};
  std::array<mmsghdr, DatagramReceiver::BATCH> messages{};
  // Each the host's address with the port of its datagram, when unconnected.
  std::array<sockaddr_storage, DatagramReceiver::BATCH> names;
  while (!datagrams.empty()) {
    std::size_t count = 0;
    std::size_t taken = 0;
    for (; taken < datagrams.size() && count < messages.size(); ++taken) {
      const output::UdpDatagram& datagram = datagrams[taken].datagram;
      if (sent_it(datagram)) continue;
      // sendmmsg only reads the payload.
      vectors[count] = {const_cast<std::byte*>(datagram.payload.data()), datagram.payload.size()};
      messages[count] = {};
      messages[count].msg_hdr.msg_iov = &vectors[count];
      messages[count].msg_hdr.msg_iovlen = 1;
      if (host_) {
        std::memcpy(&names[count], host_->get(), host_->length());
        const std::uint16_t port = htons(datagram.destination_port);
        if (ipv4_) {
          reinterpret_cast<sockaddr_in&>(names[count]).sin_port = port;
        } else {
          reinterpret_cast<sockaddr_in6&>(names[count]).sin6_port = port;
        }
        messages[count].msg_hdr.msg_name = &names[count];
        messages[count].msg_hdr.msg_namelen = host_->length();
      }
      ++count;
    }
    (void)send_messages(socket_.get(), ipv4_, std::span(messages.data(), count), MSG_DONTWAIT,
                        failures_);
    datagrams = datagrams.subspan(taken);
  }
}

void DatagramForwarder::collect_refusals() { failures_.collect(socket_.get(), ipv4_); }

// What a blackhole route answers.
std::string DatagramForwarder::describe(int code) {
  const std::string text = IoError::from_errno(code).display();
  return code == EINVAL ? unroutable_cause(text) : text;
}

}  // namespace qps::record
