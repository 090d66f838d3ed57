#pragma once

// A UDP datagram as the output record takes it: the companion finds it in
// a captured frame, the recorder receives it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qps::output {

// Source and destination of an IP datagram. For IPv4 the first 4 bytes of
// each array hold the address.
struct IpAddresses {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  bool operator==(const IpAddresses&) const = default;
};

// A whole UDP datagram. `payload` views bytes its maker owns (a captured
// or rebuilt frame, a receive buffer) and lives as long as they do.
struct UdpDatagram {
  IpAddresses addresses;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::span<const std::byte> payload;
  // Where it lay in the frame it was found in (all 0 when it came without
  // one): the IP header, the payload, and the frame's bytes after it
  // (link-layer padding or a frame check sequence).
  std::size_t ip_offset = 0;
  std::size_t payload_offset = 0;
  std::size_t trailing = 0;
};

}  // namespace qps::output
