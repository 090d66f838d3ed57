#include "record/datagram_receiver.hpp"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "format/capture_format.hpp"
#include "record/kernel_timestamps.hpp"

namespace qps::record {

namespace {

// Room for any UDP payload, so that none is ever cut and a datagram too
// large for the replay is still forwarded whole.
constexpr std::size_t SLOT_SIZE = std::size_t{1} << 16;

// The kernel turns stamping on within microseconds, or a little more on a
// busy machine; past this, the first datagrams may carry the time of reading.
constexpr std::chrono::milliseconds TIMESTAMPS_LIMIT{1000};

// The three messages asked for: time, destination and drop count.
struct alignas(cmsghdr) Control {
  std::array<char, 256> bytes;
};

Result<void, IoError> set_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  return {};
}

void copy_address(std::array<std::uint8_t, 16>& to, const in_addr& from) {
  std::memcpy(to.data(), &from, sizeof from);
}

void copy_address(std::array<std::uint8_t, 16>& to, const in6_addr& from) {
  std::memcpy(to.data(), &from, sizeof from);
}

}  // namespace

struct DatagramReceiver::Batch {
  // Left uninitialised: only the pages that datagrams fill become resident.
  std::unique_ptr<std::byte[]> payloads =
      std::make_unique_for_overwrite<std::byte[]>(BATCH * SLOT_SIZE);
  std::array<sockaddr_storage, BATCH> senders{};
  std::array<Control, BATCH> controls{};
  std::array<iovec, BATCH> vectors{};
  std::array<mmsghdr, BATCH> messages{};
  std::array<ReceivedDatagram, BATCH> received{};
  // What every datagram received has in common: the listening address and
  // port, the family.
  ReceivedDatagram common{};

  explicit Batch(const SocketAddress& local) {
    output::IpAddresses& addresses = common.datagram.addresses;
    addresses.ipv6 = local.family() != AF_INET;
    if (addresses.ipv6) {
      copy_address(addresses.destination,
                   reinterpret_cast<const sockaddr_in6*>(local.get())->sin6_addr);
    } else {
      copy_address(addresses.destination,
                   reinterpret_cast<const sockaddr_in*>(local.get())->sin_addr);
    }
    common.datagram.destination_port = local.port();
    for (std::size_t i = 0; i < BATCH; ++i) {
      vectors[i] = {payloads.get() + i * SLOT_SIZE, SLOT_SIZE};
      msghdr& header = messages[i].msg_hdr;
      header.msg_name = &senders[i];
      header.msg_iov = &vectors[i];
      header.msg_iovlen = 1;
      header.msg_control = controls[i].bytes.data();
    }
  }
};

DatagramReceiver::DatagramReceiver(UniqueFd socket, const SocketAddress& local)
    : socket_(std::move(socket)), local_(local), batch_(std::make_unique<Batch>(local_)) {}

DatagramReceiver::DatagramReceiver(DatagramReceiver&&) noexcept = default;
DatagramReceiver::~DatagramReceiver() = default;

Result<DatagramReceiver, IoError> DatagramReceiver::open(const SocketAddress& address,
                                                         int buffer_bytes) {
  UniqueFd socket(::socket(address.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Unexpected{IoError::from_errno(errno)};
  const int fd = socket.get();
  // Past net.core.rmem_max only with CAP_NET_ADMIN; without it the kernel
  // caps the size at that maximum.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0) {
    auto sized = set_option(fd, SOL_SOCKET, SO_RCVBUF, buffer_bytes);
    if (!sized) return Unexpected{std::move(sized).error()};
  }
  const bool ipv4 = address.family() == AF_INET;
  // The kernel's receive time, the count of drops, and the address each
  // datagram was sent to.
  const int pktinfo_level = ipv4 ? IPPROTO_IP : IPPROTO_IPV6;
  const int pktinfo = ipv4 ? IP_PKTINFO : IPV6_RECVPKTINFO;
  for (const auto& [level, name] :
       {std::pair{SOL_SOCKET, SO_TIMESTAMPNS}, std::pair{SOL_SOCKET, SO_RXQ_OVFL},
        std::pair{pktinfo_level, pktinfo}}) {
    auto set = set_option(fd, level, name, 1);
    if (!set) return Unexpected{std::move(set).error()};
  }
  // Every datagram the socket gets is then stamped by the kernel.
  wait_for_kernel_timestamps(TIMESTAMPS_LIMIT);
  if (::bind(fd, address.get(), address.length()) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  // The port the system chose when asked for port 0.
  const auto bound = SocketAddress::bound_to(fd);
  if (!bound) return Unexpected{IoError::from_errno(errno)};
  return DatagramReceiver(std::move(socket),
                          *SocketAddress::from_sockaddr(address.get(), bound->port()));
}

Result<std::span<const ReceivedDatagram>, IoError> DatagramReceiver::receive(std::size_t most) {
  Batch& batch = *batch_;
  most = std::min(most, BATCH);
  for (std::size_t i = 0; i < most; ++i) {
    msghdr& header = batch.messages[i].msg_hdr;
    header.msg_namelen = sizeof batch.senders[i];
    header.msg_controllen = sizeof batch.controls[i].bytes;
    header.msg_flags = 0;
  }
  const int got = ::recvmmsg(socket_.get(), batch.messages.data(), static_cast<unsigned>(most),
                             MSG_DONTWAIT, nullptr);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return std::span<const ReceivedDatagram>();
    return Unexpected{IoError::from_errno(errno)};
  }

  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    msghdr& header = batch.messages[i].msg_hdr;
    const std::size_t length = batch.messages[i].msg_len;
    ReceivedDatagram& out = batch.received[i];
    out = batch.common;
    // A cut datagram cannot happen with slots of 64 KiB; were it to, it is
    // not the datagram that was sent.
    out.too_large = length > MAX_REPLAY_PAYLOAD || (header.msg_flags & MSG_TRUNC) != 0;
    output::UdpDatagram& datagram = out.datagram;
    datagram.payload = std::span<const std::byte>(
        static_cast<const std::byte*>(batch.vectors[i].iov_base), std::min(length, SLOT_SIZE));
    output::IpAddresses& addresses = datagram.addresses;
    if (!addresses.ipv6) {
      const auto& sender = reinterpret_cast<const sockaddr_in&>(batch.senders[i]);
      copy_address(addresses.source, sender.sin_addr);
      datagram.source_port = ntohs(sender.sin_port);
    } else {
      const auto& sender = reinterpret_cast<const sockaddr_in6&>(batch.senders[i]);
      copy_address(addresses.source, sender.sin6_addr);
      datagram.source_port = ntohs(sender.sin6_port);
    }
    bool stamped = false;
    for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
         message = CMSG_NXTHDR(&header, message)) {
      if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(message), sizeof stamp);
        out.time = Timestamp{stamp.tv_sec, static_cast<std::uint32_t>(stamp.tv_nsec)};
        stamped = true;
      } else if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t dropped = 0;
        std::memcpy(&dropped, CMSG_DATA(message), sizeof dropped);
        note_drops(dropped);
      } else if (message->cmsg_level == IPPROTO_IP && message->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(message), sizeof info);
        copy_address(addresses.destination, info.ipi_addr);
      } else if (message->cmsg_level == IPPROTO_IPV6 && message->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(message), sizeof info);
        copy_address(addresses.destination, info.ipi6_addr);
      }
    }
    // The kernel stamps every datagram once asked to; a record without a
    // time would still be wrong, so the time of reading stands in.
    if (!stamped) out.time = realtime_now();
  }
  return std::span<const ReceivedDatagram>(batch.received.data(), static_cast<std::size_t>(got));
}

void DatagramReceiver::note_drops(std::uint32_t count) {
  // The kernel's count wraps at 32 bits; and a datagram queued before an
  // earlier look carries an older count, which is no news.
  const auto ahead = static_cast<std::int32_t>(count - drops_seen_);
  if (ahead <= 0) return;
  drops_seen_ = count;
  drops_ += static_cast<std::uint64_t>(ahead);
}

std::uint64_t DatagramReceiver::drops() {
  // Each datagram carries the count as it was when the datagram was queued;
  // drops after the last one received show only here.
  std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
  socklen_t length = sizeof memory;
  if (::getsockopt(socket_.get(), SOL_SOCKET, SO_MEMINFO, memory.data(), &length) == 0 &&
      length > SK_MEMINFO_DROPS * sizeof(std::uint32_t)) {
    note_drops(memory[SK_MEMINFO_DROPS]);
  }
  return drops_;
}

}  // namespace qps::record
