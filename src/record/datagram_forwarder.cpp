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
  const bool ipv4 = destination.family() == AF_INET;
  auto refusals = ask_for_refusals(fd, ipv4);
  if (!refusals) return Unexpected{std::move(refusals).error()};
  int connected = 0;
  do {
    connected = ::connect(fd, destination.get(), destination.length());
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return Unexpected{IoError::from_errno(errno)};
  // Where its datagrams come from, which connect() chose.
  const auto bound = SocketAddress::bound_to(fd);
  if (!bound) return Unexpected{IoError::from_errno(errno)};
  output::IpAddresses own;
  if (bound->family() == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in*>(bound->get())->sin_addr;
    std::memcpy(own.source.data(), &address, sizeof address);
  } else {
    own.ipv6 = true;
    const auto& address = reinterpret_cast<const sockaddr_in6*>(bound->get())->sin6_addr;
    std::memcpy(own.source.data(), &address, sizeof address);
    own = source_only(own);
  }
  return DatagramForwarder(std::move(socket), ipv4, own, bound->port());
}

bool DatagramForwarder::sent_it(const output::UdpDatagram& datagram) const {
  return datagram.source_port == own_port_ && source_only(datagram.addresses) == own_;
}

void DatagramForwarder::forward(std::span<const ReceivedDatagram> datagrams) {
  std::array<iovec, DatagramReceiver::BATCH> vectors{};
  std::array<mmsghdr, DatagramReceiver::BATCH> messages{};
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
