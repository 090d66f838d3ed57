#include "input/frame_decoder.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "format/byte_order.hpp"
#include "format/capture_format.hpp"
#include "format/network_constants.hpp"

namespace qps::input {

namespace {

// 802.2 LLC with a SNAP header: DSAP and SSAP 0xAA, unnumbered information
// and OUI 0 (RFC 1042), then an ethertype.
constexpr std::uint8_t LLC_SNAP_PREFIX[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr std::size_t LLC_SNAP_LEN = std::size(LLC_SNAP_PREFIX) + TYPE_FIELD_LEN;

std::uint16_t be16(std::span<const std::byte> bytes, std::size_t at) {
  return load_be<std::uint16_t>(&bytes[at]);
}

std::uint32_t be32(std::span<const std::byte> bytes, std::size_t at) {
  return load_be<std::uint32_t>(&bytes[at]);
}

std::uint8_t byte_at(std::span<const std::byte> bytes, std::size_t at) {
  return std::to_integer<std::uint8_t>(bytes[at]);
}

void copy_address(std::span<const std::byte> bytes, std::size_t at, std::size_t length,
                  std::array<std::uint8_t, 16>& into) {
  for (std::size_t i = 0; i < length; ++i) into[i] = byte_at(bytes, at + i);
}

// A frame lacking bytes its headers promise: the snap length cut it when
// fewer were captured than were on the wire, otherwise it lies.
LeftOut shortage(std::span<const std::byte> captured, std::uint32_t original_length) {
  return captured.size() < original_length ? LeftOut::SnapCut : LeftOut::Malformed;
}

enum class Network { Ipv4, Ipv6, Other };

struct NetworkStart {
  Network network;
  std::size_t offset;
};

Network network_of_ethertype(std::uint16_t ethertype) {
  if (ethertype == ETHERTYPE_IPV4) return Network::Ipv4;
  if (ethertype == ETHERTYPE_IPV6) return Network::Ipv6;
  return Network::Other;
}

// 802.1Q, 802.1ad and the older double-tag ethertype.
bool is_vlan_tag(std::uint16_t ethertype) {
  return ethertype == ETHERTYPE_VLAN || ethertype == ETHERTYPE_QINQ ||
         ethertype == ETHERTYPE_QINQ_OLD;
}

// The network behind a type field that is no ethertype: an 802.3 length,
// or in a cooked frame Linux's protocol for 802.2 (4). Only an LLC/SNAP
// header names one, by its ethertype; any other LLC frame carries no IP,
// however short it is.
std::optional<NetworkStart> after_llc(std::span<const std::byte> frame, std::size_t at) {
  const std::size_t available = frame.size() > at ? frame.size() - at : 0;
  if (available == 0) return NetworkStart{Network::Other, at};
  const std::size_t known = std::min(available, std::size(LLC_SNAP_PREFIX));
  for (std::size_t i = 0; i < known; ++i) {
    if (byte_at(frame, at + i) != LLC_SNAP_PREFIX[i]) return NetworkStart{Network::Other, at};
  }
  if (available < LLC_SNAP_LEN) return std::nullopt;
  return NetworkStart{network_of_ethertype(be16(frame, at + std::size(LLC_SNAP_PREFIX))),
                      at + LLC_SNAP_LEN};
}

// Skips VLAN tags, however deeply nested, from the type field at `at`;
// libpcap also re-inserts tags that the kernel had stripped into cooked
// frames.
std::optional<NetworkStart> after_tags(std::span<const std::byte> frame, std::size_t at) {
  for (;;) {
    if (frame.size() < at + TYPE_FIELD_LEN) return std::nullopt;
    const std::uint16_t type = be16(frame, at);
    if (type <= ETHERNET_MAX_LENGTH) return after_llc(frame, at + TYPE_FIELD_LEN);
    if (!is_vlan_tag(type)) return NetworkStart{network_of_ethertype(type), at + TYPE_FIELD_LEN};
    at += VLAN_TAG_LEN;
  }
}

}  // namespace

std::optional<LoopbackFamily> loopback_family(std::span<const std::byte> frame) {
  if (frame.size() < LOOPBACK_HEADER_LEN) return std::nullopt;
  // No value that names IP does so in both byte orders.
  for (const std::endian order : {std::endian::big, std::endian::little}) {
    const auto value = load<std::uint32_t>(frame.data(), order);
    if (value == FAMILY_INET) return LoopbackFamily{false, order, value};
    if (value == FAMILY_INET6_BSD || value == FAMILY_INET6_FREEBSD ||
        value == FAMILY_INET6_DARWIN || value == FAMILY_INET6_LINUX) {
      return LoopbackFamily{true, order, value};
    }
  }
  return std::nullopt;
}

namespace {

std::optional<NetworkStart> link_start(LinkType link, std::span<const std::byte> frame) {
  switch (link) {
    case LinkType::Null:
    case LinkType::Loop: {
      if (frame.size() < LOOPBACK_HEADER_LEN) return std::nullopt;
      // The family is read in either byte order: that of NULL is the
      // capturing host's, which some writers do not keep.
      const std::optional<LoopbackFamily> family = loopback_family(frame);
      Network network = Network::Other;
      if (family) network = family->ipv6 ? Network::Ipv6 : Network::Ipv4;
      return NetworkStart{network, LOOPBACK_HEADER_LEN};
    }
    case LinkType::Ethernet: {
      if (frame.size() < ETHERNET_HEADER_LEN) return std::nullopt;
      return after_tags(frame, ETHERNET_TYPE_OFFSET);
    }
    case LinkType::LinuxCooked: {
      if (frame.size() < LINUX_COOKED_HEADER_LEN) return std::nullopt;
      return after_tags(frame, LINUX_COOKED_PROTOCOL_OFFSET);
    }
    case LinkType::LinuxCooked2: {
      if (frame.size() < LINUX_COOKED2_HEADER_LEN) return std::nullopt;
      const std::uint16_t protocol = be16(frame, 0);
      if (protocol <= ETHERNET_MAX_LENGTH) return after_llc(frame, LINUX_COOKED2_HEADER_LEN);
      if (!is_vlan_tag(protocol)) {
        return NetworkStart{network_of_ethertype(protocol), LINUX_COOKED2_HEADER_LEN};
      }
      // A re-inserted tag follows the header: its TCI, then the next type.
      return after_tags(frame, LINUX_COOKED2_HEADER_LEN + TYPE_FIELD_LEN);
    }
    case LinkType::Raw:
    case LinkType::RawIpv4:
    case LinkType::RawIpv6:
      break;
  }
  if (frame.empty()) return std::nullopt;
  if (link == LinkType::RawIpv4) return NetworkStart{Network::Ipv4, 0};
  if (link == LinkType::RawIpv6) return NetworkStart{Network::Ipv6, 0};
  const unsigned version = byte_at(frame, 0) >> 4;
  if (version == IPV4_VERSION) return NetworkStart{Network::Ipv4, 0};
  if (version == IPV6_VERSION) return NetworkStart{Network::Ipv6, 0};
  return NetworkStart{Network::Other, 0};
}

// The UDP header at `udp_offset` of `bytes`, whose IP layer says `available`
// bytes from there belong to the datagram.
Decoded decode_udp(std::span<const std::byte> bytes, const output::IpAddresses& addresses,
                   std::size_t udp_offset, std::size_t available, std::uint32_t original_length) {
  if (available < UDP_HEADER_LEN) return LeftOut::Malformed;
  if (bytes.size() < udp_offset + UDP_HEADER_LEN) return shortage(bytes, original_length);
  const std::size_t udp_length = be16(bytes, udp_offset + UDP_LENGTH_OFFSET);
  if (udp_length < UDP_HEADER_LEN || udp_length > available) return LeftOut::Malformed;
  if (bytes.size() < udp_offset + udp_length) return shortage(bytes, original_length);
  output::UdpDatagram datagram;
  datagram.addresses = addresses;
  datagram.source_port = be16(bytes, udp_offset + UDP_SOURCE_PORT_OFFSET);
  datagram.destination_port = be16(bytes, udp_offset + UDP_DESTINATION_PORT_OFFSET);
  datagram.payload_offset = udp_offset + UDP_HEADER_LEN;
  datagram.payload = bytes.subspan(datagram.payload_offset, udp_length - UDP_HEADER_LEN);
  datagram.trailing = bytes.size() - udp_offset - udp_length;
  return datagram;
}

bool is_ipv6_extension(std::uint8_t next_header) {
  return next_header == IPV6_HOP_BY_HOP || next_header == IPV6_ROUTING ||
         next_header == IPV6_DESTINATION || next_header == IPV6_AUTHENTICATION ||
         next_header == IPV6_MOBILITY || next_header == IPV6_HOST_IDENTITY ||
         next_header == IPV6_SHIM6;
}

// Where a chain of IPv6 extension headers ends: the offset of the header
// named `next_header`, which is no extension header, or a fragment header
// that is not atomic.
struct ChainEnd {
  std::size_t offset;
  std::uint8_t next_header;
  std::size_t next_header_offset;  // the byte that named it
};

// Walks the extension headers from `offset` up to `end`, however often
// they repeat. An atomic fragment header (offset 0, no more fragments)
// carries a whole datagram, so the walk goes on behind it. Nullopt when the
// headers run past `end` (malformed) or past the captured bytes (see
// shortage()).
std::optional<ChainEnd> walk_extensions(std::span<const std::byte> bytes, std::size_t offset,
                                        std::uint8_t next_header, std::size_t next_header_offset,
                                        std::size_t end) {
  for (;;) {
    const bool fragment = next_header == IPV6_FRAGMENT;
    if (!fragment && !is_ipv6_extension(next_header)) break;
    // Every extension header, the fragment header too, has at least 8 bytes.
    if (offset + IPV6_EXTENSION_UNIT > end || offset + IPV6_EXTENSION_UNIT > bytes.size()) {
      return std::nullopt;
    }
    std::size_t length = IPV6_FRAGMENT_HEADER_LEN;
    if (fragment) {
      // The offset and the "more fragments" flag: both 0 in an atomic one.
      const std::uint16_t field = be16(bytes, offset + IPV6_FRAGMENT_FIELD_OFFSET);
      if ((field & (IPV6_FRAGMENT_OFFSET_MASK | IPV6_MORE_FRAGMENTS)) != 0) break;
    } else {
      const std::size_t units = byte_at(bytes, offset + IPV6_EXTENSION_LENGTH_OFFSET);
      length = next_header == IPV6_AUTHENTICATION ? (units + 2) * IPV6_AUTHENTICATION_UNIT
                                                  : (units + 1) * IPV6_EXTENSION_UNIT;
    }
    next_header_offset = offset;
    next_header = byte_at(bytes, offset);
    offset += length;
  }
  if (offset > end) return std::nullopt;
  return ChainEnd{offset, next_header, next_header_offset};
}

// Completes a fragment with its `length` bytes of data from `start` in `frame`.
Decoded with_data(Fragment& fragment, std::span<const std::byte> frame, std::size_t start,
                  std::size_t length, std::uint32_t original_length) {
  // All but the last fragment carry a whole number of 8-byte blocks.
  if (fragment.more && length % FRAGMENT_BLOCK_LEN != 0) return LeftOut::Malformed;
  fragment.length = static_cast<std::uint32_t>(length);
  fragment.data = frame.subspan(start, std::min(length, frame.size() - start));
  // Fewer bytes than the IP length says are a snap-length cut or a lie.
  if (fragment.data.size() < length && frame.size() >= original_length) return LeftOut::Malformed;
  return fragment;
}

Decoded decode_ipv4(LinkType link, std::span<const std::byte> frame, std::size_t ip,
                    std::uint32_t original_length) {
  if (frame.size() < ip + IPV4_HEADER_LEN) return shortage(frame, original_length);
  if (byte_at(frame, ip) >> 4 != IPV4_VERSION) return LeftOut::Malformed;
  const std::size_t header_length = std::size_t{byte_at(frame, ip) & 0x0Fu} * IPV4_HEADER_WORD_LEN;
  const std::size_t total_length = be16(frame, ip + IPV4_TOTAL_LENGTH_OFFSET);
  if (header_length < IPV4_HEADER_LEN || total_length < header_length) return LeftOut::Malformed;
  if (byte_at(frame, ip + IPV4_PROTOCOL_OFFSET) != PROTOCOL_UDP) return LeftOut::NotUdp;
  if (frame.size() < ip + header_length) return shortage(frame, original_length);

  output::IpAddresses addresses;
  copy_address(frame, ip + IPV4_SOURCE_OFFSET, IPV4_ADDRESS_LEN, addresses.source);
  copy_address(frame, ip + IPV4_DESTINATION_OFFSET, IPV4_ADDRESS_LEN, addresses.destination);
  const std::uint16_t flags_offset = be16(frame, ip + IPV4_FLAGS_OFFSET);
  const bool more = (flags_offset & IPV4_MORE_FRAGMENTS) != 0;
  const auto fragment_offset =
      static_cast<std::uint32_t>((flags_offset & IPV4_FRAGMENT_OFFSET_MASK) * FRAGMENT_BLOCK_LEN);
  const std::size_t data_offset = ip + header_length;
  const std::size_t data_length = total_length - header_length;
  if (!more && fragment_offset == 0) {
    auto decoded = decode_udp(frame, addresses, data_offset, data_length, original_length);
    if (auto* datagram = std::get_if<output::UdpDatagram>(&decoded)) datagram->ip_offset = ip;
    return decoded;
  }

  Fragment fragment;
  fragment.link = link;
  fragment.key.addresses = addresses;
  fragment.key.protocol = PROTOCOL_UDP;
  fragment.key.identification = be16(frame, ip + IPV4_IDENTIFICATION_OFFSET);
  fragment.offset = fragment_offset;
  fragment.more = more;
  fragment.prefix = frame.first(data_offset);
  fragment.ip_offset = ip;
  fragment.next_header = PROTOCOL_UDP;
  return with_data(fragment, frame, data_offset, data_length, original_length);
}

Decoded decode_ipv6(LinkType link, std::span<const std::byte> frame, std::size_t ip,
                    std::uint32_t original_length) {
  if (frame.size() < ip + IPV6_HEADER_LEN) return shortage(frame, original_length);
  if (byte_at(frame, ip) >> 4 != IPV6_VERSION) return LeftOut::Malformed;
  const std::size_t payload_length = be16(frame, ip + IPV6_PAYLOAD_LENGTH_OFFSET);
  // A jumbogram's length sits in an option; none of them is UDP we can send.
  if (payload_length == 0) return LeftOut::Malformed;
  const std::size_t end = ip + IPV6_HEADER_LEN + payload_length;

  output::IpAddresses addresses;
  addresses.ipv6 = true;
  copy_address(frame, ip + IPV6_SOURCE_OFFSET, IPV6_ADDRESS_LEN, addresses.source);
  copy_address(frame, ip + IPV6_DESTINATION_OFFSET, IPV6_ADDRESS_LEN, addresses.destination);

  const std::size_t next_header_at = ip + IPV6_NEXT_HEADER_OFFSET;
  const std::optional<ChainEnd> chain = walk_extensions(
      frame, ip + IPV6_HEADER_LEN, byte_at(frame, next_header_at), next_header_at, end);
  if (!chain) return frame.size() < end ? shortage(frame, original_length) : LeftOut::Malformed;
  if (chain->next_header == IPV6_FRAGMENT) {
    // The walk stops at a fragment header only when it lies whole within
    // the packet and the capture, and is not atomic.
    const std::size_t at = chain->offset;
    const std::uint8_t inner = byte_at(frame, at);
    if (inner != PROTOCOL_UDP && inner != IPV6_FRAGMENT && !is_ipv6_extension(inner)) {
      return LeftOut::NotUdp;
    }
    const std::uint16_t offset_flags = be16(frame, at + IPV6_FRAGMENT_FIELD_OFFSET);
    Fragment fragment;
    fragment.link = link;
    fragment.key.addresses = addresses;
    fragment.key.identification = be32(frame, at + IPV6_FRAGMENT_IDENTIFICATION_OFFSET);
    fragment.offset = offset_flags & IPV6_FRAGMENT_OFFSET_MASK;
    fragment.more = (offset_flags & IPV6_MORE_FRAGMENTS) != 0;
    fragment.prefix = frame.first(at);
    fragment.ip_offset = ip;
    fragment.next_header_offset = chain->next_header_offset;
    fragment.next_header = inner;
    return with_data(fragment, frame, at + IPV6_FRAGMENT_HEADER_LEN,
                     end - at - IPV6_FRAGMENT_HEADER_LEN, original_length);
  }
  if (chain->next_header != PROTOCOL_UDP) return LeftOut::NotUdp;
  auto decoded = decode_udp(frame, addresses, chain->offset, end - chain->offset, original_length);
  if (auto* datagram = std::get_if<output::UdpDatagram>(&decoded)) datagram->ip_offset = ip;
  return decoded;
}

}  // namespace

Decoded decode_frame(LinkType link, std::span<const std::byte> captured,
                     std::uint32_t original_length) {
  const std::optional<NetworkStart> start = link_start(link, captured);
  if (!start) return shortage(captured, original_length);
  switch (start->network) {
    case Network::Ipv4:
      return decode_ipv4(link, captured, start->offset, original_length);
    case Network::Ipv6:
      return decode_ipv6(link, captured, start->offset, original_length);
    case Network::Other:
      break;
  }
  return LeftOut::NotUdp;
}

Decoded decode_reassembled(const output::IpAddresses& addresses, std::uint8_t next_header,
                           std::span<const std::byte> frame, std::size_t ip_offset,
                           std::size_t data_offset) {
  const auto whole = static_cast<std::uint32_t>(frame.size());
  std::size_t udp_offset = data_offset;
  if (addresses.ipv6) {
    const std::optional<ChainEnd> chain =
        walk_extensions(frame, data_offset, next_header, data_offset, frame.size());
    if (!chain) return LeftOut::Malformed;
    // A fragment inside a fragment leaves no whole datagram.
    if (chain->next_header == IPV6_FRAGMENT) return LeftOut::Malformed;
    if (chain->next_header != PROTOCOL_UDP) return LeftOut::NotUdp;
    udp_offset = chain->offset;
  }
  auto decoded = decode_udp(frame, addresses, udp_offset, frame.size() - udp_offset, whole);
  if (auto* datagram = std::get_if<output::UdpDatagram>(&decoded)) datagram->ip_offset = ip_offset;
  return decoded;
}

}  // namespace qps::input
