#include "record/datagram_forwarder.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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
  constexpr std::array<std::uint8_t, 12> MAPPED = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (addresses.ipv6 && std::equal(MAPPED.begin(), MAPPED.end(), addresses.source.begin())) {
    std::copy_n(addresses.source.begin() + 12, 4, source.source.begin());
  } else {
    source.ipv6 = addresses.ipv6;
    source.source = addresses.source;
  }
  return source;
}

// The errors an ICMP report sets on the socket, which then fail the next
// send once. Others (a full send buffer, a blackhole route) are the
// datagram's own.
bool may_be_report(int code) {
  switch (code) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case EPROTO:
    case EMSGSIZE:
    case EACCES:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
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
  auto queued = queue_refusals(fd, ipv4);
  if (!queued) return Unexpected{std::move(queued).error()};
  auto connected = connect_to(fd, destination);
  if (!connected) return Unexpected{std::move(connected).error()};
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
    send(std::span(messages.data(), count));
    datagrams = datagrams.subspan(taken);
  }
}

void DatagramForwarder::send(std::span<mmsghdr> messages) {
  std::size_t done = 0;
  // Whether the datagram at `done` was tried before.
  bool tried = false;
  while (done < messages.size()) {
    const int sent =
        ::sendmmsg(socket_.get(), &messages[done], static_cast<unsigned>(messages.size() - done),
                   MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      // A batch cut short stopped at a datagram that failed, its error unseen.
      tried = true;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    const int code = sent < 0 ? errno : EIO;
    // A refusal the system reported for an earlier datagram fails the next
    // send once, and is counted from the error queue: the datagram that
    // carried it is not at fault, and goes again.
    if (!tried && may_be_report(code)) {
      tried = true;
      continue;
    }
    // Not sent: a full send buffer, a route gone.
    failures_.count(code);
    ++done;
    tried = false;
  }
}

void DatagramForwarder::collect_refusals() { failures_.collect(socket_.get(), ipv4_); }

std::string forward_failure_text(int code) {
  const std::string text = SendFailures::error_text(code);
  // What a blackhole route answers.
  return code == EINVAL ? unroutable_cause(text) : text;
}

}  // namespace qps::record
