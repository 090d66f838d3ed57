/*
 * Turns a datagram into the numbers of a destination and a socket in the sender. route() reduces
 * the datagram to a key of only what the request lets matter, tries the last key, then find(),
 * which looks in the map of known keys before it asks the sender for anything. A key with nowhere
 * to send to is remembered as an empty route, while an error is returned and not remembered. The
 * request and the sender are held by reference and must outlive the router.
 */
#include "play/router.hpp"

#include <sys/socket.h>

#include <functional>
#include <string_view>

#include "play/play_texts.hpp"

namespace qps::play {

std::size_t Router::KeyHash::operator()(const Key& key) const {
  // FNV-1a over what tells two keys apart.
  std::size_t hash = 14695981039346656037ULL & SIZE_MAX;
  const auto mix = [&hash](std::uint8_t byte) {
    hash ^= byte;
    hash *= static_cast<std::size_t>(1099511628211ULL);
  };
  for (const std::uint8_t byte : key.destination.address.bytes) mix(byte);
  mix(key.destination.address.ipv6 ? 1 : 0);
  mix(static_cast<std::uint8_t>(key.destination.port >> 8));
  mix(static_cast<std::uint8_t>(key.destination.port));
  mix(static_cast<std::uint8_t>(key.source_port >> 8));
  mix(static_cast<std::uint8_t>(key.source_port));
  return hash;
}

Router::Router(const PlayRequest& request, DatagramSender& sender,
               std::optional<SocketAddress> host)
    : request_(request), sender_(sender), host_(host) {}

Result<std::optional<Route>, PlayError> Router::route(const output::UdpDatagram& datagram) {
  Key key;
  // One destination: the captured one does not tell routes apart.
  if (request_.mode != DestinationMode::Fixed) key.destination = captured_destination(datagram);
  // Left at 0 when source ports are not kept, so datagrams that differ only in source port share
  // one route.
  if (request_.keep_source_ports) key.source_port = datagram.source_port;
  if (last_ && last_->first == key) return last_->second;
  auto found = find(key);
  if (!found) return found;
  last_.emplace(key, *found);
  if (!*found) {
    // Counted for every datagram, not only the first of its destination.
    const Target target = target_of(key.destination, host_, request_.maps);
    // Only an unsendable target yields an empty route, as Fixed mode fills one in or fails, so
    // this get does not meet an address.
    ++(std::get<Unsendable>(target) == Unsendable::PortZero ? port_zero_ : unspecified_);
  }
  return found;
}

Unexpected<PlayError> Router::too_many(std::string_view what) const {
  const std::size_t most = what == "destinations" ? MAX_DESTINATIONS : MAX_SOURCE_PORTS;
  return Unexpected{PlayError(PlayError::Kind::Input, input::CaptureSource::name_of(request_.input),
                              too_many_cause(what, most))};
}

Result<std::optional<Route>, PlayError> Router::find(const Key& key) {
  // A known key skips the sender and the limits below, since both were settled when it was first
  // found.
  if (const auto known = known_.find(key); known != known_.end()) return known->second;
  std::optional<std::uint16_t> source_port;
  if (request_.keep_source_ports) source_port = key.source_port;
  Route route;
  std::optional<Route> found;
  if (request_.mode == DestinationMode::Fixed) {
    route.family = sender_.destinations().front().address.family();
    // Without kept source ports the route keeps its defaults, destination 0 and socket 0.
    if (source_port) {
      auto socket = sender_.connected_socket(*source_port);
      if (!socket) return Unexpected{std::move(socket).error()};
      route.socket = *socket;
    }
    found = route;
  } else {
    const Target target = target_of(key.destination, host_, request_.maps);
    if (const auto* address = std::get_if<SocketAddress>(&target)) {
      auto destination = sender_.destination(*address);
      if (!destination) return Unexpected{std::move(destination).error()};
      // Checked after the sender has taken the address in, so the 4096th destination passes and
      // the 4097th fails.
      if (sender_.destinations().size() > MAX_DESTINATIONS) return too_many("destinations");
      auto socket = sender_.socket_for(address->family(), source_port);
      if (!socket) return Unexpected{std::move(socket).error()};
      route = Route{*destination, *socket, address->family()};
      found = route;
    }
  }
  // Each family may have a socket besides those of the source ports.
  if (sender_.sockets() > MAX_SOURCE_PORTS + 2) return too_many("source ports");
  // Beyond this many, further ones are found anew each time, which costs
  // time rather than memory.
  if (known_.size() < MAX_REMEMBERED) known_.emplace(key, found);
  return found;
}

}  // namespace qps::play
