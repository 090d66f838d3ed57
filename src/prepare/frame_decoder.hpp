#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "format/link_type.hpp"

namespace qps::prepare {

// Why a frame, or a datagram, is not written.
enum class LeftOut {
  NotUdp,      // ARP, TCP, ICMP (also errors quoting UDP), other protocols
  Malformed,   // lengths or headers that contradict each other
  SnapCut,     // the datagram was cut by the capture's snap length
  Incomplete,  // fragments of it are missing
  TooLarge,    // its output record would exceed what the replay accepts
  Filtered,    // the filter expression did not select it
};
inline constexpr std::size_t LEFT_OUT_KINDS = 6;

// Source and destination of an IP datagram. For IPv4 the first 4 bytes of
// each array hold the address.
struct IpAddresses {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  bool operator==(const IpAddresses&) const = default;
};

// A whole UDP datagram inside one frame. The spans view the frame given to
// decode_frame() and live as long as it.
struct UdpDatagram {
  IpAddresses addresses;
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::span<const std::byte> payload;
  // Where the IP header and the payload start in the frame, and the IP
  // header's length with IPv4 options or IPv6 extension headers.
  std::size_t ip_offset = 0;
  std::size_t ip_header_length = 0;
  std::size_t payload_offset = 0;
  // Frame bytes after the datagram (link-layer padding).
  std::size_t trailing = 0;
};

// Identifies the fragments of one datagram: addresses, protocol (IPv4 only)
// and identification.
struct FragmentKey {
  IpAddresses addresses;
  std::uint8_t protocol = 0;
  std::uint32_t identification = 0;
  bool operator==(const FragmentKey&) const = default;
};

// One fragment of a datagram that is being reassembled. Spans view the frame.
struct Fragment {
  FragmentKey key;
  std::uint32_t offset = 0;  // bytes into the fragmentable part
  bool more = false;         // more fragments follow
  // The captured data, and the length the IP header gives it; shorter data
  // means the snap length cut the fragment.
  std::span<const std::byte> data;
  std::uint32_t length = 0;
  // The frame up to the fragmentable part: the link header, the IPv4 header
  // or the IPv6 header with the extension headers before the fragment header.
  std::span<const std::byte> prefix;
  std::size_t ip_offset = 0;
  // IPv6: where the byte that names the fragment header sits in the prefix,
  // and the header that follows the fragment header.
  std::size_t next_header_offset = 0;
  std::uint8_t next_header = 0;
};

using Decoded = std::variant<UdpDatagram, Fragment, LeftOut>;

// Decodes one captured frame of `captured.size()` bytes, `original_length`
// bytes on the wire. A pure function: the result depends on its arguments
// only and views `captured`.
Decoded decode_frame(LinkType link, std::span<const std::byte> captured,
                     std::uint32_t original_length);

// Decodes a reassembled fragmentable part: a UDP datagram (IPv4), or for IPv6
// extension headers starting with `next_header`, then UDP. The addresses
// come from the fragments' key; offsets are relative to `data`.
Decoded decode_reassembled(const IpAddresses& addresses, std::uint8_t next_header,
                           std::span<const std::byte> data);

}  // namespace qps::prepare
