/*
 * Opens and sets up UDP sockets, numbers the destinations, and sends messages in batches while
 * counting per destination what went out and what failed. A caller first gets its sockets and
 * destination numbers, through connect() or through socket_for() and destination(), then hands
 * send() messages that carry those numbers. The numbers are indexes into sockets_ and
 * destinations_, which only grow, so a number once given stays valid. Refusals that arrive later
 * find their destination through the same address key that numbered it.
 */
#include "play/datagram_sender.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "net/address_text.hpp"
#include "net/resolve.hpp"
#include "play/play_texts.hpp"

namespace qps::play {

namespace {

// Ports below this take a privilege to send from.
constexpr std::uint16_t FIRST_FREE_PORT = 1024;

Result<void, IoError> set_option(int fd, int level, int name, const void* value, socklen_t length) {
  if (::setsockopt(fd, level, name, value, length) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  return {};
}

Result<void, IoError> set_int(int fd, int level, int name, int value) {
  return set_option(fd, level, name, &value, sizeof value);
}

// Hops and the groups' outgoing interface. A socket that sends to unicast
// destinations and groups alike gets both hop limits; a hop limit of 0
// keeps datagrams on this machine, which only a group may ask for.
Result<void, IoError> set_route(int fd, bool ipv4, const SenderOptions& options) {
  const int level = ipv4 ? IPPROTO_IP : IPPROTO_IPV6;
  if (options.ttl) {
    // The multicast limit is set whatever the value. The unicast one is left alone at 0, and
    // destination_check() turns unicast destinations away in that case.
    auto set = set_int(fd, level, ipv4 ? IP_MULTICAST_TTL : IPV6_MULTICAST_HOPS, *options.ttl);
    if (set && *options.ttl != 0) {
      set = set_int(fd, level, ipv4 ? IP_TTL : IPV6_UNICAST_HOPS, *options.ttl);
    }
    if (!set) return set;
  }
  if (options.interface == 0) return {};
  if (ipv4) {
    // The address fields stay zero, so the interface is chosen by its index alone. IPv6 takes the
    // bare index instead.
    ip_mreqn request{};
    request.imr_ifindex = static_cast<int>(options.interface);
    return set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request);
  }
  return set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(options.interface));
}

// An address as a key: its family, port and address bytes, without an
// IPv6 address's flow label or scope, which a report may not carry.
std::string key_of(const SocketAddress& address) {
  // One byte of family, two of port, sixteen of address. An IPv4 address fills bytes 3 to 6 and
  // the rest stay zero, so equal addresses give equal keys. The port is copied in this machine's
  // byte order, which is fine for keys that are only compared within the process.
  std::string key(1 + 2 + 16, '\0');
  key[0] = static_cast<char>(address.family());
  const std::uint16_t port = address.port();
  std::memcpy(&key[1], &port, sizeof port);
  if (address.family() == AF_INET) {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in*>(address.get())->sin_addr;
    std::memcpy(&key[3], &ipv4, sizeof ipv4);
  } else {
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_addr;
    std::memcpy(&key[3], &ipv6, sizeof ipv6);
  }
  return key;
}

// `address` with `port`.
SocketAddress with_port(const SocketAddress& address, std::uint16_t port) {
  return *SocketAddress::from_sockaddr(address.get(), port);
}

// The wildcard address of `family`.
SocketAddress any_address(int family) {
  return *parse_numeric_socket_address(family == AF_INET ? "0.0.0.0:0" : "[::]:0");
}

}  // namespace

DatagramSender::DatagramSender(SenderOptions options) : options_(std::move(options)) {
  // The callback holds `this`, so the sender must stay where it was built; the deleted copy
  // operations see to that. A refusal adds to `failed` without taking anything from `datagrams`,
  // so one datagram can count in both. An address without a number is passed over.
  failures_.on_refusal([this](const SocketAddress& at) {
    if (const auto known = numbers_.find(key_of(at)); known != numbers_.end()) {
      ++destinations_[known->second].failed;
    }
  });
}

// Makes a socket in a fixed order: options first, then bind, then connect. IPV6_V6ONLY has to be
// set before bind, the broadcast permission before connect, and bind has to come before connect
// because connecting an unbound socket makes the system choose its port. Errors are of kind Source
// when the sending address is at fault and Destination otherwise, and connect() acts on that
// difference.
Result<UniqueFd, PlayError> DatagramSender::open_socket(int family,
                                                        const SocketAddress& for_destination,
                                                        std::optional<std::uint16_t> source_port,
                                                        Use use) {
  const bool connected = use != Use::Unconnected;
  const bool ipv4 = family == AF_INET;
  const auto destination_error = [&for_destination](const IoError& error) {
    return Unexpected{PlayError(PlayError::Kind::Destination,
                                destination_subject(for_destination.to_string()), error.display())};
  };
  // Blocking: a full send buffer makes the player wait, never drop.
  UniqueFd socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return destination_error(IoError::from_errno(errno));
  const int fd = socket.get();
  // Both families may send from one port number: each its own socket.
  if (!ipv4) (void)set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  if (options_.broadcast) {
    auto set = set_int(fd, SOL_SOCKET, SO_BROADCAST, 1);
    if (!set) return destination_error(set.error());
  }
  auto refusals = ask_for_refusals(fd, ipv4);
  if (!refusals) return destination_error(refusals.error());
  auto routed = set_route(fd, ipv4, options_);
  if (!routed) return destination_error(routed.error());

  std::optional<SocketAddress> source = ipv4 ? options_.source_ipv4 : options_.source_ipv6;
  // A given port replaces the one in the configured source address. Without an address for this
  // family it is bound on the wildcard, so the check for a source of the wrong family below is met
  // only when no port was given.
  if (source_port) source = with_port(source ? *source : any_address(family), *source_port);
  // A probe asks about the route alone; its port would be the sending one's.
  if (use == Use::Probe) source.reset();
  if (!source && !options_.source_text.empty() && use != Use::Probe) {
    return Unexpected{PlayError(PlayError::Kind::Source, source_subject(options_.source_text),
                                source_family_cause(for_destination.to_string()))};
  }
  if (source && ::bind(fd, source->get(), source->length()) != 0) {
    // errno is saved at once, since building the error text may change it.
    const int code = errno;
    std::string cause = IoError::from_errno(code).display();
    if (code == EACCES && source->port() < FIRST_FREE_PORT) cause = privileged_port_cause(cause);
    return Unexpected{
        PlayError(PlayError::Kind::Source, source_subject(source->to_string()), std::move(cause))};
  }
  if (connected) {
    int result = 0;
    // Connecting a UDP socket sends nothing: it fixes the peer and makes the system look up the
    // route, which is where a missing route shows up.
    do {
      result = ::connect(fd, for_destination.get(), for_destination.length());
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      const int code = errno;
      // Without SO_BROADCAST, Linux answers a connect to a broadcast address with EACCES, so this
      // case gets a cause that speaks of broadcast instead of the bare system error.
      if (code == EACCES && !options_.broadcast) {
        return Unexpected{PlayError(PlayError::Kind::Destination,
                                    destination_subject(for_destination.to_string()),
                                    std::string(BROADCAST_CAUSE))};
      }
      return destination_error(IoError::from_errno(code));
    }
  }
  return socket;
}

// Tries the addresses in order and stops at the first that works. It has to be the first call on a
// sender, as the socket and the address take the next free numbers, which are 0 only while both
// lists are empty.
Result<void, PlayError> DatagramSender::connect(std::span<const SocketAddress> addresses,
                                                std::optional<std::uint16_t> source_port) {
  std::optional<PlayError> last;
  for (const SocketAddress& address : addresses) {
    auto checked = destination_check(address);
    if (!checked) {
      last.emplace(std::move(checked).error());
      continue;
    }
    // open_socket() would report the same mismatch as a Source error, which ends the search below.
    // Checking here lets a later address be tried: with an IPv4 source and a host that gives an
    // IPv6 address first, the IPv6 one is skipped and the IPv4 one connected.
    if (!source_port && !options_.source_text.empty() &&
        !(address.family() == AF_INET ? options_.source_ipv4 : options_.source_ipv6)) {
      last.emplace(PlayError::Kind::Source, source_subject(options_.source_text),
                   source_family_cause(address.to_string()));
      continue;
    }
    auto socket = open_socket(address.family(), address, source_port, Use::Connected);
    if (!socket) {
      // A source that cannot be bound fails with any address.
      if (socket.error().kind() == PlayError::Kind::Source)
        return Unexpected{std::move(socket).error()};
      last.emplace(std::move(socket).error());
      continue;
    }
    sockets_.push_back(Socket{std::move(*socket), address.family() == AF_INET, true, source_port});
    (void)index_of(address);
    return {};
  }
  // Nothing was tried because `addresses` was empty.
  if (!last) {
    return Unexpected{
        PlayError(PlayError::Kind::Destination, destination_subject("it"), no_address().display())};
  }
  return Unexpected{std::move(*last)};
}

// Needs a successful connect() before it, since it takes its peer from destination 0. A socket
// opened without a source port holds nullopt and so matches no port here.
Result<std::uint32_t, PlayError> DatagramSender::connected_socket(std::uint16_t source_port) {
  for (std::uint32_t i = 0; i < sockets_.size(); ++i) {
    if (sockets_[i].source_port == source_port) return i;
  }
  const SocketAddress& address = destinations_.front().address;
  auto socket = open_socket(address.family(), address, source_port, Use::Connected);
  if (!socket) return Unexpected{std::move(socket).error()};
  sockets_.push_back(Socket{std::move(*socket), address.family() == AF_INET, true, source_port});
  return static_cast<std::uint32_t>(sockets_.size() - 1);
}

// Family and source port together pick the socket, and no port matches only a socket made without
// one. Whether a socket is connected is not looked at, so this is for a sender that has not used
// connect().
Result<std::uint32_t, PlayError> DatagramSender::socket_for(
    int family, std::optional<std::uint16_t> source_port) {
  const bool ipv4 = family == AF_INET;
  for (std::uint32_t i = 0; i < sockets_.size(); ++i) {
    if (sockets_[i].ipv4 == ipv4 && sockets_[i].source_port == source_port) return i;
  }
  // An unconnected socket has no peer, so the wildcard address passed here serves for error texts
  // only.
  auto socket = open_socket(family, any_address(family), source_port, Use::Unconnected);
  if (!socket) return Unexpected{std::move(socket).error()};
  sockets_.push_back(Socket{std::move(*socket), ipv4, false, source_port});
  return static_cast<std::uint32_t>(sockets_.size() - 1);
}

// These checks need no socket. A group of link scope names no link by itself, so it needs an
// interface.
Result<void, PlayError> DatagramSender::destination_check(const SocketAddress& address) const {
  const std::string subject = destination_subject(address.to_string());
  const bool group = is_multicast(address);
  if (is_link_scope_group(address) && options_.interface == 0) {
    return Unexpected{
        PlayError(PlayError::Kind::Destination, subject, std::string(LINK_SCOPE_GROUP_CAUSE))};
  }
  if (options_.ttl && *options_.ttl == 0 && !group) {
    return Unexpected{
        PlayError(PlayError::Kind::Destination, subject, std::string(TTL_ZERO_CAUSE))};
  }
  return {};
}

// Only an address that passed gets a number. One that failed is not remembered, so asking again
// repeats the checks and the probe.
Result<std::uint32_t, PlayError> DatagramSender::destination(const SocketAddress& address) {
  if (const auto known = numbers_.find(key_of(address)); known != numbers_.end()) {
    return known->second;
  }
  auto checked = destination_check(address);
  if (!checked) return Unexpected{std::move(checked).error()};
  // A socket set up as the sending one, connected to see what the system
  // says of the route: a broadcast address without permission, no route.
  auto probe = open_socket(address.family(), address, std::nullopt, Use::Probe);
  if (!probe) return Unexpected{std::move(probe).error()};
  return index_of(address);
}

std::uint32_t DatagramSender::index_of(const SocketAddress& address) {
  // The next number is the current length of destinations_, and the entry is appended only when
  // the key was new. That keeps numbers_ and destinations_ in step: with three destinations known,
  // a new address gets 3 and lands at index 3.
  const auto [entry, added] =
      numbers_.try_emplace(key_of(address), static_cast<std::uint32_t>(destinations_.size()));
  if (added) destinations_.push_back(DestinationCounts{address});
  return entry->second;
}

void DatagramSender::send(std::span<const Message> messages) {
  // One sendmmsg for each run of messages from one socket.
  while (!messages.empty()) {
    // A run ends at BATCH messages or at a change of socket: 150 messages for one socket go out as
    // 64, 64 and 22. Messages for sockets 0, 0, 1, 0 make three runs, since gathering all of
    // socket 0's would break the order.
    std::size_t run = 1;
    while (run < messages.size() && run < BATCH && messages[run].socket == messages[0].socket) {
      ++run;
    }
    send_run(sockets_[messages[0].socket], messages.first(run));
    messages = messages.subspan(run);
  }
}

// Takes at most BATCH messages, the size of its arrays; send() keeps to that, and warm_up() passes
// none. The headers point into `vectors` and destinations_, so neither may change until
// send_messages() returns.
void DatagramSender::send_run(const Socket& socket, std::span<const Message> messages) {
  std::array<iovec, BATCH> vectors{};
  std::array<mmsghdr, BATCH> headers{};
  std::array<bool, BATCH> failed{};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // sendmmsg only reads the payload and the address.
    vectors[i] = {const_cast<std::byte*>(messages[i].payload.data()), messages[i].payload.size()};
    headers[i] = {};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    // A connected socket already has its peer. Others need the address on each header.
    if (!socket.connected) {
      const SocketAddress& to = destinations_[messages[i].destination].address;
      headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.get());
      headers[i].msg_hdr.msg_namelen = to.length();
    }
  }
  const Sent sent =
      send_messages(socket.fd.get(), socket.ipv4, std::span(headers.data(), messages.size()), 0,
                    failures_, [&failed](std::size_t index) { failed[index] = true; });
  datagrams_ += sent.datagrams;
  bytes_ += sent.bytes;
  // The callback marked failures by their place in this run, so the same index leads back to the
  // message and its destination.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    DestinationCounts& counts = destinations_[messages[i].destination];
    if (failed[i]) {
      ++counts.failed;
    } else {
      ++counts.datagrams;
      counts.bytes += messages[i].payload.size();
    }
  }
}

void DatagramSender::warm_up() {
  for (const Socket& socket : sockets_) {
    // An empty run goes through the array setup, send_messages() and the counting loop without
    // sending. The sendmmsg call with a count of 0 then enters the kernel as well. Sockets opened
    // after this call are not covered.
    send_run(socket, {});
    std::array<mmsghdr, 1> none{};
    (void)::sendmmsg(socket.fd.get(), none.data(), 0, MSG_DONTWAIT);
  }
}

void DatagramSender::collect_refusals() {
  // Refusals are queued per socket, so each one has to be asked. What is found reaches the
  // destination's count through the callback set in the constructor.
  for (const Socket& socket : sockets_) failures_.collect(socket.fd.get(), socket.ipv4);
}

}  // namespace qps::play
