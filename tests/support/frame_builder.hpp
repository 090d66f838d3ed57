#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qps::testing {

// Small builders of captured frames for the companion's tests: each returns
// the bytes of one layer wrapped around the next.
using Bytes = std::vector<std::byte>;

Bytes bytes_of(const std::string& text);
// The bytes as a string: the other way round.
std::string text_of(const Bytes& bytes);
Bytes concat(const Bytes& front, const Bytes& back);

// A UDP header (checksum 0) and the payload; `length` overrides the header's
// length field when not 0.
Bytes udp(std::uint16_t source_port, std::uint16_t destination_port, const Bytes& payload,
          std::uint16_t length = 0);

struct Ipv4 {
  std::string source = "198.18.0.1";
  std::string destination = "198.18.0.2";
  std::uint8_t protocol = 17;
  std::uint16_t identification = 1;
  std::uint32_t fragment_offset = 0;  // in bytes, a multiple of 8
  bool more_fragments = false;
  std::size_t option_bytes = 0;    // a multiple of 4, filled with no-operation options
  std::uint16_t total_length = 0;  // 0: the true length
};
// An IPv4 header with a valid checksum, then `payload`.
Bytes ipv4(const Ipv4& header, const Bytes& payload);

struct Ipv6 {
  std::string source = "2001:db8::1";
  std::string destination = "2001:db8::2";
  std::uint8_t next_header = 17;
  std::uint16_t payload_length = 0xFFFF;  // 0xFFFF: the true length
};
// An IPv6 header, then `payload` (extension headers and the upper layer).
Bytes ipv6(const Ipv6& header, const Bytes& payload);
// An extension header of 8 * (units + 1) bytes naming `next_header`.
Bytes ipv6_extension(std::uint8_t next_header, std::uint8_t units);
Bytes ipv6_fragment_header(std::uint8_t next_header, std::uint32_t offset, bool more,
                           std::uint32_t identification);

// Link layers around a network packet.
Bytes ethernet(std::uint16_t ethertype, const Bytes& packet,
               const std::vector<std::uint16_t>& tag_types = {});
Bytes linux_cooked(std::uint16_t protocol, const Bytes& packet,
                   const std::vector<std::uint16_t>& tag_types = {});
Bytes linux_cooked2(std::uint16_t protocol, const Bytes& packet,
                    const std::vector<std::uint16_t>& tag_types = {});
Bytes bsd_loopback(std::uint32_t family, bool big_endian, const Bytes& packet);
// An 802.2 LLC/SNAP header with `oui` and `ethertype`, then `packet`: what an
// 802.3 frame (an Ethernet length field) carries IP in.
Bytes llc_snap(std::uint16_t ethertype, const Bytes& packet, std::uint32_t oui = 0);
// An 802.3 frame: addresses, the length of `llc` (an LLC header and what it
// carries), `llc`.
Bytes ethernet_802_3(const Bytes& llc, const std::vector<std::uint16_t>& tag_types = {});

// Splits a UDP datagram (`udp_bytes`) into IPv4 fragments carrying at most
// `size` bytes each (a multiple of 8), in order.
std::vector<Bytes> ipv4_fragments(const Ipv4& header, const Bytes& udp_bytes, std::size_t size);
std::vector<Bytes> ipv6_fragments(const Ipv6& header, std::uint32_t identification,
                                  const Bytes& udp_bytes, std::size_t size);

// A frame and what its record header says of it.
struct CapturedFrame {
  Bytes frame;
  std::uint32_t original_length = 0;  // 0: the frame's length
  std::uint32_t seconds = 0;          // 0: numbered
  std::uint32_t fraction = 0;
};
// A classic capture file of such frames: little-endian unless `big_endian`,
// microseconds unless `nanoseconds`, records numbered from second
// 1700000000 on.
std::string pcap_file(std::uint32_t linktype, const std::vector<CapturedFrame>& records,
                      bool nanoseconds = false, bool big_endian = false);

}  // namespace qps::testing
