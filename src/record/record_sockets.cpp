#include "record/record_sockets.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "net/address_text.hpp"
#include "net/multicast_group.hpp"
#include "net/resolve.hpp"
#include "record/listen_overlap.hpp"
#include "record/record_texts.hpp"

namespace qps::record {

namespace {

// Asked of each listening socket unless told otherwise: at a show's usual
// rates many seconds, and room for bursts of the largest datagrams.
constexpr int DEFAULT_RECEIVE_BUFFER = 8 << 20;

std::uint32_t scope_of(const SocketAddress& address) {
  if (address.family() != AF_INET6) return 0;
  return reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_scope_id;
}

SocketAddress with_scope(const SocketAddress& address, std::uint32_t scope) {
  sockaddr_in6 scoped{};
  std::memcpy(&scoped, address.get(), sizeof scoped);
  scoped.sin6_scope_id = scope;
  return *SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&scoped), address.port());
}

// The interface's name, or its number when it has none (any more).
std::string interface_name(std::uint32_t index) {
  std::array<char, IF_NAMESIZE> name{};
  if (::if_indextoname(index, name.data()) == nullptr) return std::to_string(index);
  return name.data();
}

// "[fe80::1%eth0]:5000" where to_string() gives the scope's number.
std::string shown_address(const SocketAddress& address) {
  const std::uint32_t scope = scope_of(address);
  if (scope == 0) return address.to_string();
  const std::string text = with_scope(address, 0).to_string();
  const std::size_t close = text.rfind(']');
  std::string shown = text.substr(0, close);
  shown += '%';
  shown += interface_name(scope);
  shown.append(text, close);
  return shown;
}

// Whether the socket bound to `fd`, of IPv6, takes IPv4 too.
bool ipv6_only(int fd) {
  int only = 0;
  socklen_t length = sizeof only;
  return ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &length) == 0 && only != 0;
}

RecorderError listen_error(std::string_view address, std::string cause) {
  return RecorderError(RecorderError::Kind::Listen, listen_subject(address), std::move(cause));
}

RecorderError forward_error(std::string_view address, std::string cause) {
  return RecorderError(RecorderError::Kind::Forward, forward_subject(address), std::move(cause));
}

// What to join a group on: the interface named, else the group's scope.
struct Joining {
  const std::optional<std::string>& interface;
  std::uint32_t index = 0;  // of `interface`; 0 without one
};

// Where a listen binds, and where it joins its group.
struct Bindable {
  SocketAddress address;
  std::optional<std::string> join_on;
};

// Where to bind for `address` of the listen `given`, with the scope a
// link-local group needs; or why the listen is refused, whatever else the
// text resolves to. `earlier` are the listens given before it, opened.
Result<Bindable, RecorderError> bindable(const std::string& given, const SocketAddress& address,
                                         const Joining& joining, std::span<const Listen> earlier,
                                         std::span<const std::string> earlier_given) {
  Bindable bound{address, joining.interface};
  if (is_link_scope_group(address) && scope_of(address) == 0) {
    if (joining.index == 0) {
      return Unexpected{listen_error(given, std::string(LINK_SCOPE_GROUP_CAUSE))};
    }
    // Such a group is bound on one interface, as the system requires.
    bound.address = with_scope(address, joining.index);
  }
  if (const std::uint32_t scope = scope_of(bound.address);
      scope != 0 && is_multicast(bound.address)) {
    if (joining.index != 0 && scope != joining.index) {
      return Unexpected{
          listen_error(given, other_interface_cause(interface_name(scope), *joining.interface))};
    }
    bound.join_on = interface_name(scope);
  }
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    const Overlap overlap = listen_overlap(earlier[i].receiver.local(), bound.address);
    if (overlap == Overlap::None) continue;
    return Unexpected{listen_error(
        given, listen_overlap_cause(earlier_given[i], given, overlap == Overlap::Same,
                                    overlap == Overlap::EarlierTakesAll, address.port()))};
  }
  return bound;
}

// A socket bound to `bound.address`, joined when it is a group.
Result<DatagramReceiver, RecorderError> open_one(const Bindable& bound, int buffer_bytes) {
  const std::string shown = shown_address(bound.address);
  auto receiver = DatagramReceiver::open(bound.address, buffer_bytes);
  if (!receiver) return Unexpected{listen_error(shown, receiver.error().display())};
  if (is_multicast(bound.address)) {
    auto joined = join_multicast_group(receiver->fd(), bound.address, bound.join_on);
    if (!joined) return Unexpected{listen_error(shown, joined.error().display())};
  }
  return std::move(*receiver);
}

// The listen, if any, that datagrams sent to `destination` would reach.
const Listen* reached_listen(const SocketAddress& destination, const std::vector<Listen>& listens) {
  for (const Listen& listen : listens) {
    const SocketAddress& local = listen.receiver.local();
    const bool only = local.family() == AF_INET6 && ipv6_only(listen.receiver.fd());
    if (reaches_listener(destination, local, only)) return &listen;
  }
  return nullptr;
}

// The cause of a failed forwarding socket: the system's text, or what it
// means where that alone says nothing of the address.
std::string forward_cause(const IoError& error) {
  switch (error.os_code()) {
    case EINVAL:  // what a blackhole route answers
      return unroutable_cause(error.display());
    case EACCES:  // a broadcast address, without SO_BROADCAST
      return std::string(BROADCAST_FORWARD_CAUSE);
    default:
      return error.display();
  }
}

}  // namespace

Result<std::vector<Listen>, RecorderError> open_listens(const RecorderRequest& request) {
  const int buffer_bytes = request.receive_buffer.value_or(DEFAULT_RECEIVE_BUFFER);
  Joining joining{request.interface};
  if (request.interface) {
    joining.index = ::if_nametoindex(request.interface->c_str());
    if (joining.index == 0) {
      return Unexpected{RecorderError(RecorderError::Kind::Listen, "--interface",
                                      no_such_interface_cause(*request.interface))};
    }
  }
  const std::span<const std::string> given_all = request.listens;
  std::vector<Listen> listens;
  listens.reserve(given_all.size());
  for (const std::string& given : given_all) {
    auto addresses = listen_addresses(given);
    if (!addresses) return Unexpected{listen_error(given, addresses.error().display())};
    std::optional<RecorderError> last;
    for (const SocketAddress& address : *addresses) {
      auto bound = bindable(given, address, joining, listens, given_all.first(listens.size()));
      if (!bound) return Unexpected{std::move(bound).error()};
      auto opened = open_one(*bound, buffer_bytes);
      if (!opened) {
        last.emplace(std::move(opened).error());
        continue;
      }
      listens.push_back(Listen{shown_address(opened->local()), std::move(*opened)});
      last.reset();
      break;
    }
    if (last) return Unexpected{std::move(*last)};
    if (addresses->empty()) return Unexpected{listen_error(given, no_address().display())};
  }
  const bool any_group = std::any_of(listens.begin(), listens.end(), [](const Listen& listen) {
    return is_multicast(listen.receiver.local());
  });
  if (request.interface && !any_group) {
    return Unexpected{
        listen_error(listens.front().shown, std::string(INTERFACE_WITHOUT_GROUP_CAUSE))};
  }
  return listens;
}

Result<DatagramForwarder, RecorderError> open_forwarder(const std::string& text,
                                                        const std::vector<Listen>& listens) {
  // "HOST" alone sends each datagram to its own port there.
  const bool to_ports = !gives_port(text);
  auto addresses = to_ports ? host_addresses(text) : destination_addresses(text);
  if (!addresses) return Unexpected{forward_error(text, addresses.error().display())};
  for (const SocketAddress& address : *addresses) {
    for (const Listen& listen : listens) {
      const SocketAddress destination =
          to_ports ? *SocketAddress::from_sockaddr(address.get(), listen.receiver.local().port())
                   : address;
      if (const Listen* reached = reached_listen(destination, listens)) {
        return Unexpected{forward_error(text, self_forward_cause(reached->shown))};
      }
      if (!to_ports) break;
    }
  }
  std::optional<RecorderError> last;
  for (const SocketAddress& address : *addresses) {
    auto opened = to_ports
                      ? DatagramForwarder::to_host(address, listens.front().receiver.local().port())
                      : DatagramForwarder::connect(address);
    if (opened) return std::move(*opened);
    std::string shown = shown_address(address);
    // A host alone: without the port 0 it stands with.
    if (to_ports) shown.erase(shown.rfind(':'));
    last.emplace(forward_error(shown, forward_cause(opened.error())));
  }
  if (last) return Unexpected{std::move(*last)};
  return Unexpected{forward_error(text, no_address().display())};
}

}  // namespace qps::record
