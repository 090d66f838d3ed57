#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"
#include "net/socket_address.hpp"
#include "output/udp_datagram.hpp"
#include "play/datagram_sender.hpp"
#include "play/destination_map.hpp"
#include "play/play_error.hpp"
#include "play/play_summary.hpp"

namespace qps::play {

// Which destination and which socket of the sender a datagram goes by.
struct Route {
  std::uint32_t destination = 0;
  std::uint32_t socket = 0;
  int family = 0;  // the destination's, AF_INET or AF_INET6
};

// Finds each datagram's route as the request says (one destination, or
// each datagram's captured one on -d HOST or as captured, rewritten by
// --map; from its captured source port or not), and has the sender make
// and check each destination and socket the first time it is needed.
// Remembers what it found, so that the same destination costs a lookup.
class Router {
 public:
  // One show sends to at most this many destinations, and from this many
  // captured source ports: a capture of many more is no show of streams.
  static constexpr std::size_t MAX_DESTINATIONS = 4096;
  static constexpr std::size_t MAX_SOURCE_PORTS = 256;

  // `host` is -d HOST's address, for DestinationMode::CapturedPort. For
  // DestinationMode::Fixed, `sender` must be connected already.
  Router(const PlayRequest& request, DatagramSender& sender, std::optional<SocketAddress> host);

  // Where `datagram` goes; nullopt when its captured destination is
  // nowhere to send to (port 0, or 0.0.0.0 or ::), which is counted. Fails
  // with the sender's error for a destination or socket it cannot use, or
  // when there are too many.
  Result<std::optional<Route>, PlayError> route(const output::UdpDatagram& datagram);

  std::uint64_t to_port_zero() const { return port_zero_; }
  std::uint64_t to_no_host() const { return unspecified_; }

 private:
  struct Key {
    CapturedDestination destination;
    std::uint16_t source_port = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

  static constexpr std::size_t MAX_REMEMBERED = 65536;

  Result<std::optional<Route>, PlayError> find(const Key& key);
  Unexpected<PlayError> too_many(std::string_view what) const;

  const PlayRequest& request_;
  DatagramSender& sender_;
  std::optional<SocketAddress> host_;
  std::unordered_map<Key, std::optional<Route>, KeyHash> known_;
  // The last one found: consecutive datagrams mostly go the same way.
  std::optional<std::pair<Key, std::optional<Route>>> last_;
  std::uint64_t port_zero_ = 0;
  std::uint64_t unspecified_ = 0;
};

}  // namespace qps::play
