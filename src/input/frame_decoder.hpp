#pragma once

// The decoder: one captured frame, of any link type the companion reads,
// to the UDP datagram it holds, a fragment of one, or why it holds
// neither.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "format/link_type.hpp"
#include "format/network_constants.hpp"
#include "input/left_out.hpp"
#include "output/udp_datagram.hpp"

namespace qps::input {

// Identifies the fragments of one datagram: addresses, protocol (IPv4 only)
// and identification.
struct FragmentKey {
  output::IpAddresses addresses;
  std::uint8_t protocol = 0;
  std::uint32_t identification = 0;
  bool operator==(const FragmentKey&) const = default;
};

// One fragment of a datagram that is being reassembled. Spans view the frame.
struct Fragment {
  FragmentKey key;
  LinkType link = LinkType::Ethernet;  // of the frame it came in
  std::uint32_t offset = 0;            // bytes into the fragmentable part
  bool more = false;                   // more fragments follow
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

using Decoded = std::variant<output::UdpDatagram, Fragment, LeftOut>;

// The IP family the 4-byte header of a NULL or LOOP frame names, and the
// byte order it is stored in: NULL's is the capturing host's, LOOP's
// big-endian, though writers do not all keep to that, so either is read.
struct LoopbackFamily {
  bool ipv6 = false;
  std::endian order = std::endian::big;
  std::uint32_t value = 0;  // as read in `order`
};
// Nullopt when the frame is shorter than the header or names no IP family.
std::optional<LoopbackFamily> loopback_family(std::span<const std::byte> frame);

// Decodes one captured frame of `captured.size()` bytes, `original_length`
// bytes on the wire. A pure function: the result depends on its arguments
// only and views `captured`. IPv6 extension headers may repeat, and atomic
// fragment headers (offset 0, no more fragments) among them hold a whole
// datagram: both are walked over to the UDP header.
Decoded decode_frame(LinkType link, std::span<const std::byte> captured,
                     std::uint32_t original_length);

// Decodes the UDP datagram of a frame rebuilt from all its fragments, whose
// IP header starts at `ip_offset` and whose whole fragmentable part, from
// `data_offset` to the end, begins with the header named `next_header`
// (UDP, or for IPv6 extension headers and then UDP). The addresses come from
// the fragments' key. Gives a UdpDatagram viewing `frame`, or LeftOut.
Decoded decode_reassembled(const output::IpAddresses& addresses, std::uint8_t next_header,
                           std::span<const std::byte> frame, std::size_t ip_offset,
                           std::size_t data_offset);

}  // namespace qps::input
