/*
 * Builds captured frames byte by byte, from the UDP header outwards, for tests that need exact
 * control over header fields. A caller passes the result of one layer as the payload of the next,
 * then hands the finished frames to the capture file builder. Multi-byte fields are appended high
 * byte first through shared helpers, apart from the loopback family, whose byte order can be
 * chosen. Most length fields are computed from the data, and some can be overridden to describe
 * malformed packets.
 */
#include "support/frame_builder.hpp"

#include <arpa/inet.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <string_view>

#include "support/capture_writer.hpp"

namespace qps::testing {

namespace {

// Takes 32 bits so that sums can be passed without a cast; the bits above the low 16 are dropped,
// so 0x12345 is written as 23 45.
void put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::byte>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::byte>(value & 0xFF));
}

void put32(Bytes& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}

// inet_pton() already stores network byte order, so the bytes are copied as they are. Text that is
// not an address of `family` ends the test program.
void put_address(Bytes& out, int family, const std::string& text) {
  std::array<unsigned char, 16> address{};
  if (::inet_pton(family, text.c_str(), address.data()) != 1) std::abort();
  const std::size_t length = family == AF_INET ? 4 : 16;
  for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<std::byte>(address[i]));
}

// Each tag is its type followed by a VLAN number that goes up by one per tag. From 10, tags 0x88A8
// and 0x8100 before type 0x0800 give 88A8 000A 8100 000B 0800.
Bytes with_tags(std::uint16_t ethertype, const std::vector<std::uint16_t>& tag_types,
                std::size_t vlan) {
  Bytes out;
  for (std::uint16_t tag : tag_types) {
    put16(out, tag);
    put16(out, static_cast<std::uint32_t>(vlan++));
  }
  put16(out, ethertype);
  return out;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

Bytes bytes_of(const std::string& text) {
  Bytes out;
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

std::string text_of(const Bytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes concat(const Bytes& front, const Bytes& back) {
  Bytes out = front;
  append(out, back);
  return out;
}

Bytes udp(std::uint16_t source_port, std::uint16_t destination_port, const Bytes& payload,
          std::uint16_t length) {
  Bytes out;
  put16(out, source_port);
  put16(out, destination_port);
  // The length counts the 8 header bytes too, so a 5-byte payload gives 13.
  put16(out, length != 0 ? length : static_cast<std::uint32_t>(8 + payload.size()));
  put16(out, 0);
  append(out, payload);
  return out;
}

Bytes ipv4(const Ipv4& header, const Bytes& payload) {
  Bytes out;
  const std::size_t header_length = 20 + header.option_bytes;
  // Version 4 sits in the high four bits and the header length in 32-bit words in the low four: 20
  // bytes give 0x45, 24 give 0x46. Four bits hold at most 15 words, so options may take up to 40
  // bytes.
  out.push_back(static_cast<std::byte>(0x40 | (header_length / 4)));
  out.push_back(std::byte{0});
  put16(out, header.total_length != 0 ? header.total_length
                                      : static_cast<std::uint32_t>(header_length + payload.size()));
  put16(out, header.identification);
  // 0x2000 is the more-fragments flag, and the offset is stored in units of 8 bytes. Offset 1480
  // with more to come gives 185 | 0x2000, or 0x20B9.
  put16(out, (header.more_fragments ? 0x2000u : 0u) | (header.fragment_offset / 8));
  out.push_back(std::byte{64});
  out.push_back(static_cast<std::byte>(header.protocol));
  // The checksum field must be zero while the header is summed; bytes 10 and 11 are filled in
  // afterwards.
  put16(out, 0);
  put_address(out, AF_INET, header.source);
  put_address(out, AF_INET, header.destination);
  for (std::size_t i = 0; i < header.option_bytes; ++i) out.push_back(std::byte{1});
  // The sum covers the header alone, which is why the payload is appended last. Carries above 16
  // bits are added back in: 0x2ABCD folds to 0xABCF, whose complement 0x5430 is stored.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < header_length; i += 2) {
    sum +=
        (std::to_integer<std::uint32_t>(out[i]) << 8) | std::to_integer<std::uint32_t>(out[i + 1]);
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  out[10] = static_cast<std::byte>((~sum >> 8) & 0xFF);
  out[11] = static_cast<std::byte>(~sum & 0xFF);
  append(out, payload);
  return out;
}

Bytes ipv6(const Ipv6& header, const Bytes& payload) {
  Bytes out;
  put32(out, 0x60000000u);
  // This length leaves out the fixed 40-byte header but includes extension headers. The marker for
  // the true length is 0xFFFF, not 0, so a test can write a length of 0.
  put16(out, header.payload_length != 0xFFFF ? header.payload_length
                                             : static_cast<std::uint32_t>(payload.size()));
  out.push_back(static_cast<std::byte>(header.next_header));
  out.push_back(std::byte{64});
  put_address(out, AF_INET6, header.source);
  put_address(out, AF_INET6, header.destination);
  append(out, payload);
  return out;
}

Bytes ipv6_extension(std::uint8_t next_header, std::uint8_t units) {
  // `units` does not count the first 8 bytes: 0 gives 8 bytes, 1 gives 16.
  Bytes out(8 * (std::size_t{units} + 1), std::byte{0});
  out[0] = static_cast<std::byte>(next_header);
  out[1] = static_cast<std::byte>(units);
  out[2] = std::byte{1};  // PadN over the rest
  // The PadN length leaves out the four bytes up to and including itself. It fits its single byte
  // for `units` up to 31, where it is 252.
  out[3] = static_cast<std::byte>(out.size() - 4);
  return out;
}

Bytes ipv6_fragment_header(std::uint8_t next_header, std::uint32_t offset, bool more,
                           std::uint32_t identification) {
  Bytes out;
  out.push_back(static_cast<std::byte>(next_header));
  out.push_back(std::byte{0});
  // A byte offset that is a multiple of 8 already has its low three bits clear, so it needs no
  // shift, unlike in IPv4. Offset 1480 with more to come gives 0x5C9.
  put16(out, (offset & 0xFFF8u) | (more ? 1u : 0u));
  put32(out, identification);
  return out;
}

Bytes ethernet(std::uint16_t ethertype, const Bytes& packet,
               const std::vector<std::uint16_t>& tag_types) {
  // The destination address comes first, then the source.
  Bytes out = {std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{2},
               std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}};
  append(out, with_tags(ethertype, tag_types, 10));
  append(out, packet);
  return out;
}

Bytes linux_cooked(std::uint16_t protocol, const Bytes& packet,
                   const std::vector<std::uint16_t>& tag_types) {
  Bytes out;
  put16(out, 0);  // sent to us
  put16(out, 1);  // ARPHRD_ETHER
  put16(out, 6);
  // The address field is 8 bytes wide although the length before it says 6; the last two bytes are
  // padding.
  for (int i = 0; i < 8; ++i) out.push_back(std::byte{0x22});
  append(out, with_tags(protocol, tag_types, 10));
  append(out, packet);
  return out;
}

Bytes linux_cooked2(std::uint16_t protocol, const Bytes& packet,
                    const std::vector<std::uint16_t>& tag_types) {
  // This header starts with the type field, so the tag bytes are split: the first two go there and
  // the rest follow the header. Tag 0x8100 around 0x0800 puts 8100 in front and 000A 0800 after
  // the 20 bytes. Without tags nothing is left over to follow.
  Bytes tags = with_tags(protocol, tag_types, 10);
  Bytes out;
  // The header's own type field, then the rest of the 20 bytes; tags follow.
  out.push_back(tags[0]);
  out.push_back(tags[1]);
  put16(out, 0);
  put32(out, 3);  // interface index
  put16(out, 1);  // ARPHRD_ETHER
  out.push_back(std::byte{0});
  out.push_back(std::byte{6});
  for (int i = 0; i < 8; ++i) out.push_back(std::byte{0x22});
  // After the header: for each tag its TCI and the next type.
  out.insert(out.end(), tags.begin() + 2, tags.end());
  append(out, packet);
  return out;
}

Bytes bsd_loopback(std::uint32_t family, bool big_endian, const Bytes& packet) {
  Bytes out;
  if (big_endian) {
    put32(out, family);
  } else {
    // Low byte first: family 2 becomes 02 00 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((family >> (8 * i)) & 0xFF));
  }
  append(out, packet);
  return out;
}

Bytes llc_snap(std::uint16_t ethertype, const Bytes& packet, std::uint32_t oui) {
  Bytes out = {std::byte{0xAA}, std::byte{0xAA}, std::byte{0x03}};
  for (int shift = 16; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::byte>((oui >> shift) & 0xFF));
  }
  put16(out, ethertype);
  append(out, packet);
  return out;
}

Bytes ethernet_802_3(const Bytes& llc, const std::vector<std::uint16_t>& tag_types) {
  // The length takes the place of the type, after any tags. Readers take values up to 1500 as a
  // length, so `llc` should not be longer than that.
  return ethernet(static_cast<std::uint16_t>(llc.size()), llc, tag_types);
}

// With `size` 1480, 2000 bytes become pieces at offsets 0 and 1480, and the first alone has
// more_fragments set. `size` must not be 0, or the offset would never advance. The pieces share
// the identification copied from `header`, and an empty datagram gives no pieces.
std::vector<Bytes> ipv4_fragments(const Ipv4& header, const Bytes& udp_bytes, std::size_t size) {
  std::vector<Bytes> out;
  for (std::size_t offset = 0; offset < udp_bytes.size(); offset += size) {
    const std::size_t end = std::min(udp_bytes.size(), offset + size);
    Ipv4 piece = header;
    piece.fragment_offset = static_cast<std::uint32_t>(offset);
    piece.more_fragments = end < udp_bytes.size();
    out.push_back(ipv4(piece, Bytes(udp_bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                    udp_bytes.begin() + static_cast<std::ptrdiff_t>(end))));
  }
  return out;
}

std::vector<Bytes> ipv6_fragments(const Ipv6& header, std::uint32_t identification,
                                  const Bytes& udp_bytes, std::size_t size) {
  std::vector<Bytes> out;
  Ipv6 outer = header;
  // 44 announces a fragment header; the protocol named by `header` moves into that fragment header
  // instead.
  outer.next_header = 44;
  for (std::size_t offset = 0; offset < udp_bytes.size(); offset += size) {
    const std::size_t end = std::min(udp_bytes.size(), offset + size);
    Bytes piece = ipv6_fragment_header(header.next_header, static_cast<std::uint32_t>(offset),
                                       end < udp_bytes.size(), identification);
    piece.insert(piece.end(), udp_bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 udp_bytes.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(ipv6(outer, piece));
  }
  return out;
}

std::string pcap_file(std::uint32_t linktype, const std::vector<CapturedFrame>& records,
                      bool nanoseconds, bool big_endian) {
  CaptureHeader header;
  header.snaplen = 262144;
  header.linktype = linktype;
  CaptureWriter writer({big_endian ? std::endian::big : std::endian::little, nanoseconds}, header);
  std::uint32_t second = 1700000000;
  for (const CapturedFrame& record : records) {
    const auto length = static_cast<std::uint32_t>(record.frame.size());
    // A record with its own time does not use up a number: seconds of 0, 5 and 0 become
    // 1700000000, 5 and 1700000001.
    writer.record(record.seconds != 0 ? record.seconds : second++, record.fraction,
                  std::string_view(reinterpret_cast<const char*>(record.frame.data()), length),
                  record.original_length != 0 ? record.original_length : length);
  }
  return writer.take();
}

}  // namespace qps::testing
