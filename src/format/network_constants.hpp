#pragma once

// The numbers of the network headers inside captured frames, each named
// once for every program that reads or writes them: link-layer headers and
// their type values, the loopback header's address families, and the IP
// and UDP headers. Fields are big-endian; the loopback family is in the
// capturing host's order.

#include <array>
#include <cstddef>
#include <cstdint>

namespace qps {

// Link-layer headers: where their type field sits and how long they are.
inline constexpr std::size_t LOOPBACK_HEADER_LEN = 4;  // the address family (NULL, LOOP)
inline constexpr std::size_t ETHERNET_HEADER_LEN = 14;
inline constexpr std::size_t ETHERNET_TYPE_OFFSET = 12;
inline constexpr std::size_t VLAN_TAG_LEN = 4;    // its TCI and the next type field
inline constexpr std::size_t TYPE_FIELD_LEN = 2;  // an ethertype or an 802.3 length
inline constexpr std::size_t LINUX_COOKED_HEADER_LEN = 16;
inline constexpr std::size_t LINUX_COOKED_PROTOCOL_OFFSET = 14;
inline constexpr std::size_t LINUX_COOKED2_HEADER_LEN = 20;  // its protocol comes first

// Ethertypes, and the tags that may stand before one: 802.1Q, 802.1ad and
// the older double-tag value.
inline constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
inline constexpr std::uint16_t ETHERTYPE_IPV6 = 0x86DD;
inline constexpr std::uint16_t ETHERTYPE_VLAN = 0x8100;
inline constexpr std::uint16_t ETHERTYPE_QINQ = 0x88A8;
inline constexpr std::uint16_t ETHERTYPE_QINQ_OLD = 0x9100;
// A type field up to this is an 802.3 length, and an 802.2 LLC header follows.
inline constexpr std::uint16_t ETHERNET_MAX_LENGTH = 1500;

// The address families a loopback header (NULL, LOOP) names IP with, in
// the capturing host's byte order for NULL: IPv4's is the same everywhere,
// IPv6's differs by system.
inline constexpr std::uint32_t FAMILY_INET = 2;
inline constexpr std::uint32_t FAMILY_INET6_BSD = 24;      // NetBSD, OpenBSD, BSD/OS
inline constexpr std::uint32_t FAMILY_INET6_FREEBSD = 28;  // FreeBSD, DragonFly BSD
inline constexpr std::uint32_t FAMILY_INET6_DARWIN = 30;   // macOS, iOS
inline constexpr std::uint32_t FAMILY_INET6_LINUX = 10;

// The version in the top 4 bits of an IP header's first byte.
inline constexpr unsigned IPV4_VERSION = 4;
inline constexpr unsigned IPV6_VERSION = 6;

// The IPv4 header without options, and its fields. Its length, in the low
// 4 bits of the first byte, counts 4-byte words.
inline constexpr std::size_t IPV4_HEADER_LEN = 20;
inline constexpr std::size_t IPV4_HEADER_WORD_LEN = 4;
inline constexpr std::size_t IPV4_TOTAL_LENGTH_OFFSET = 2;
inline constexpr std::size_t IPV4_IDENTIFICATION_OFFSET = 4;
inline constexpr std::size_t IPV4_FLAGS_OFFSET = 6;  // the flags, then the fragment offset
inline constexpr std::size_t IPV4_TIME_TO_LIVE_OFFSET = 8;
inline constexpr std::size_t IPV4_PROTOCOL_OFFSET = 9;
inline constexpr std::size_t IPV4_CHECKSUM_OFFSET = 10;
inline constexpr std::size_t IPV4_SOURCE_OFFSET = 12;
inline constexpr std::size_t IPV4_DESTINATION_OFFSET = 16;
inline constexpr std::size_t IPV4_ADDRESS_LEN = 4;
// In the 16 bits at IPV4_FLAGS_OFFSET: two flags and the fragment's offset
// in blocks (FRAGMENT_BLOCK_LEN).
inline constexpr unsigned IPV4_DONT_FRAGMENT = 0x4000;
inline constexpr unsigned IPV4_MORE_FRAGMENTS = 0x2000;
inline constexpr unsigned IPV4_FRAGMENT_OFFSET_MASK = 0x1FFF;

// The fixed IPv6 header, and its fields.
inline constexpr std::size_t IPV6_HEADER_LEN = 40;
inline constexpr std::size_t IPV6_PAYLOAD_LENGTH_OFFSET = 4;
inline constexpr std::size_t IPV6_NEXT_HEADER_OFFSET = 6;
inline constexpr std::size_t IPV6_SOURCE_OFFSET = 8;
inline constexpr std::size_t IPV6_DESTINATION_OFFSET = 24;
inline constexpr std::size_t IPV6_ADDRESS_LEN = 16;

// Fragment offsets count blocks of this many bytes: every fragment but
// the last carries whole blocks.
inline constexpr std::size_t FRAGMENT_BLOCK_LEN = 8;

// An IPv6 extension header starts with the next header's number and its
// length in 8-byte units beyond the first, an authentication header's in
// 4-byte units beyond the first two.
inline constexpr std::size_t IPV6_EXTENSION_LENGTH_OFFSET = 1;
inline constexpr std::size_t IPV6_EXTENSION_UNIT = 8;
inline constexpr std::size_t IPV6_AUTHENTICATION_UNIT = 4;
// The fragment header: 8 bytes, its offset in bytes (a multiple of
// FRAGMENT_BLOCK_LEN) and the "more fragments" flag in the 16 bits at
// IPV6_FRAGMENT_FIELD_OFFSET, then the identification.
inline constexpr std::size_t IPV6_FRAGMENT_HEADER_LEN = 8;
inline constexpr std::size_t IPV6_FRAGMENT_FIELD_OFFSET = 2;
inline constexpr std::size_t IPV6_FRAGMENT_IDENTIFICATION_OFFSET = 4;
inline constexpr unsigned IPV6_FRAGMENT_OFFSET_MASK = 0xFFF8;
inline constexpr unsigned IPV6_MORE_FRAGMENTS = 0x0001;

// IP protocol numbers: UDP, and the IPv6 extension headers.
inline constexpr std::uint8_t PROTOCOL_UDP = 17;
inline constexpr std::uint8_t IPV6_HOP_BY_HOP = 0;
inline constexpr std::uint8_t IPV6_ROUTING = 43;
inline constexpr std::uint8_t IPV6_FRAGMENT = 44;
inline constexpr std::uint8_t IPV6_AUTHENTICATION = 51;
inline constexpr std::uint8_t IPV6_DESTINATION = 60;
inline constexpr std::uint8_t IPV6_MOBILITY = 135;
inline constexpr std::uint8_t IPV6_HOST_IDENTITY = 139;
inline constexpr std::uint8_t IPV6_SHIM6 = 140;

// The UDP header and its fields.
inline constexpr std::size_t UDP_HEADER_LEN = 8;
inline constexpr std::size_t UDP_SOURCE_PORT_OFFSET = 0;
inline constexpr std::size_t UDP_DESTINATION_PORT_OFFSET = 2;
inline constexpr std::size_t UDP_LENGTH_OFFSET = 4;
// The most payload one UDP datagram carries: what its 16-bit length leaves,
// and over IPv4 what the IPv4 header's 16-bit total length leaves.
inline constexpr std::size_t MAX_UDP_PAYLOAD_IPV6 = 65535 - UDP_HEADER_LEN;
inline constexpr std::size_t MAX_UDP_PAYLOAD_IPV4 = 65535 - IPV4_HEADER_LEN - UDP_HEADER_LEN;

// The first 12 bytes of an IPv4-mapped IPv6 address; its IPv4 address follows.
inline constexpr std::array<std::uint8_t, 12> IPV4_MAPPED_PREFIX{0, 0, 0, 0, 0,    0,
                                                                 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace qps
