/*
 * Checks the frame decoder against frames built in memory, with expected offsets, lengths and
 * reasons written out by hand. Two tables drive most of it: one of frames that must give the same
 * UDP datagram behind different link and IP headers, one of frames that must be left out for a
 * stated reason. The other tests cover loopback byte order, addresses, trailing bytes and
 * fragments. Most frames wrap one shared datagram, so a change to its payload shifts the literal
 * lengths used further down. Decoded results view the frame they came from, so the tests keep each
 * frame in a named variable while they read the result.
 */
#include "input/frame_decoder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/frame_builder.hpp"

namespace qps::input {
namespace {

using testing::Bytes;
using testing::bytes_of;

// 15 bytes long. The literals 43, 57 and 63 in the tests below count on that length.
const Bytes PAYLOAD = bytes_of("animation frame");
// These four constants build on one another and are initialised from top to bottom, so their order
// matters. The sizes are 8 + 15 = 23 bytes here, 20 + 23 = 43 for IPv4 and 40 + 23 = 63 for IPv6.
const Bytes UDP = testing::udp(40000, 9763, PAYLOAD);
const Bytes IPV4_UDP = testing::ipv4({}, UDP);
const Bytes IPV6_UDP = testing::ipv6({}, UDP);

// One row of the table of decodable frames. The row owns its frame, so the datagram decoded from
// it stays valid for the whole loop step.
struct FrameCase {
  const char* name;
  LinkType link;
  Bytes frame;
  std::size_t ip_offset;  // where the IP header starts
  // Counted from the start of the frame, not from the IP header.
  std::size_t payload_offset;
};

// Every row carries the same ports and payload, so one set of checks serves them all and only the
// two offsets differ.
std::vector<FrameCase> frame_cases() {
  using namespace testing;
  // 12 option bytes make the IPv4 header 32 bytes long, so the payload starts at 32 + 8 = 40. A
  // decoder that assumed 20 bytes would read options as the UDP header.
  const Bytes with_options = ipv4({.option_bytes = 12}, UDP);
  // Hop-by-hop (0) leads to destination options (60), which leads to UDP (17). The second argument
  // counts 8-byte units after the first 8 bytes, so the headers take 8 and 16 bytes and the
  // payload starts at 40 + 8 + 16 + 8 = 72.
  const Bytes with_extensions =
      ipv6({.next_header = 0}, concat(ipv6_extension(60, 0), concat(ipv6_extension(17, 1), UDP)));
  // Offset 0 with no more fragments: the 8-byte header is stepped over and the result is a
  // datagram, not a Fragment. The payload starts at 40 + 8 + 8 = 56.
  const Bytes atomic_fragment =
      ipv6({.next_header = 44}, concat(ipv6_fragment_header(17, 0, false, 7), UDP));
  // Hop-by-hop, routing, atomic fragment, routing, atomic fragment,
  // destination options: headers may repeat, and an atomic fragment header
  // holds a whole datagram.
  const Bytes repeated = ipv6(
      {.next_header = 0},
      concat(concat(concat(ipv6_extension(43, 0), ipv6_extension(44, 0)),
                    concat(ipv6_fragment_header(43, 0, false, 1), ipv6_extension(44, 0))),
             concat(concat(ipv6_fragment_header(60, 0, false, 2), ipv6_extension(17, 0)), UDP)));
  // The last two columns are sums of header sizes. Each VLAN tag adds 4 bytes and LLC/SNAP adds 8,
  // so three tags before IPv6 give 14 + 12 = 26 for the IP header and 26 + 40 + 8 = 74 for the
  // payload. The six extension headers of the last row add 48: 40 + 48 + 8 = 96.
  return {
      {"ethernet", LinkType::Ethernet, ethernet(0x0800, IPV4_UDP), 14, 42},
      {"ethernet 802.1Q", LinkType::Ethernet, ethernet(0x0800, IPV4_UDP, {0x8100}), 18, 46},
      {"ethernet 802.1ad over 802.1Q", LinkType::Ethernet,
       ethernet(0x0800, IPV4_UDP, {0x88A8, 0x8100}), 22, 50},
      {"ethernet three tags", LinkType::Ethernet,
       ethernet(0x86DD, IPV6_UDP, {0x9100, 0x88A8, 0x8100}), 26, 74},
      {"ethernet ipv6", LinkType::Ethernet, ethernet(0x86DD, IPV6_UDP), 14, 62},
      {"802.3 llc/snap", LinkType::Ethernet, ethernet_802_3(llc_snap(0x0800, IPV4_UDP)), 22, 50},
      {"802.3 llc/snap ipv6", LinkType::Ethernet, ethernet_802_3(llc_snap(0x86DD, IPV6_UDP)), 22,
       70},
      {"802.1Q then 802.3 llc/snap", LinkType::Ethernet,
       ethernet_802_3(llc_snap(0x0800, IPV4_UDP), {0x8100}), 26, 54},
      {"cooked", LinkType::LinuxCooked, linux_cooked(0x0800, IPV4_UDP), 16, 44},
      {"cooked 802.2 llc/snap", LinkType::LinuxCooked,
       linux_cooked(0x0004, llc_snap(0x0800, IPV4_UDP)), 24, 52},
      {"cooked v2 802.2 llc/snap", LinkType::LinuxCooked2,
       linux_cooked2(0x0004, llc_snap(0x86DD, IPV6_UDP)), 28, 76},
      {"cooked tagged", LinkType::LinuxCooked, linux_cooked(0x0800, IPV4_UDP, {0x8100}), 20, 48},
      {"cooked v2", LinkType::LinuxCooked2, linux_cooked2(0x86DD, IPV6_UDP), 20, 68},
      {"cooked v2 tagged", LinkType::LinuxCooked2, linux_cooked2(0x0800, IPV4_UDP, {0x8100}), 24,
       52},
      {"null little-endian", LinkType::Null, bsd_loopback(2, false, IPV4_UDP), 4, 32},
      {"null big-endian", LinkType::Null, bsd_loopback(2, true, IPV4_UDP), 4, 32},
      {"null ipv6 linux", LinkType::Null, bsd_loopback(10, false, IPV6_UDP), 4, 52},
      {"null ipv6 bsd", LinkType::Null, bsd_loopback(24, false, IPV6_UDP), 4, 52},
      {"null ipv6 freebsd big-endian", LinkType::Null, bsd_loopback(28, true, IPV6_UDP), 4, 52},
      {"null ipv6 darwin", LinkType::Null, bsd_loopback(30, false, IPV6_UDP), 4, 52},
      {"loop", LinkType::Loop, bsd_loopback(2, true, IPV4_UDP), 4, 32},
      {"raw ipv4", LinkType::Raw, IPV4_UDP, 0, 28},
      {"raw ipv6", LinkType::Raw, IPV6_UDP, 0, 48},
      {"ipv4 link type", LinkType::RawIpv4, IPV4_UDP, 0, 28},
      {"ipv6 link type", LinkType::RawIpv6, IPV6_UDP, 0, 48},
      {"ipv4 options", LinkType::Raw, with_options, 0, 40},
      {"ipv6 extension headers", LinkType::Raw, with_extensions, 0, 72},
      {"ipv6 atomic fragment", LinkType::Raw, atomic_fragment, 0, 56},
      {"ipv6 headers repeated, two atomic fragment headers among them", LinkType::Raw, repeated, 0,
       96},
  };
}

TEST(FrameDecoder, FindsTheDatagramBehindEveryLinkLayer) {
  // The original length passed equals the captured size, so no row here counts as cut by the snap
  // length.
  for (const FrameCase& row : frame_cases()) {
    SCOPED_TRACE(row.name);
    const Decoded decoded =
        decode_frame(row.link, row.frame, static_cast<std::uint32_t>(row.frame.size()));
    const auto* datagram = std::get_if<output::UdpDatagram>(&decoded);
    // An assertion rather than an expectation, since the lines below dereference the pointer. It
    // ends the test at the first row that fails, and the trace names that row.
    ASSERT_NE(nullptr, datagram);
    EXPECT_EQ(40000, datagram->source_port);
    EXPECT_EQ(9763, datagram->destination_port);
    EXPECT_EQ(PAYLOAD, Bytes(datagram->payload.begin(), datagram->payload.end()));
    EXPECT_EQ(row.ip_offset, datagram->ip_offset);
    EXPECT_EQ(row.payload_offset, datagram->payload_offset);
    // These frames end with the payload, so nothing may be reported after it.
    EXPECT_EQ(0u, datagram->trailing);
  }
}

TEST(FrameDecoder, ReadsALoopbackFamilyInEitherByteOrder) {
  struct Case {
    std::uint32_t family;
    bool big_endian;
    bool ip;  // names IP at all
    bool ipv6;
  };
  // The value alone has to settle the order. 10 stored big-endian is 00 00 00 0A, which read
  // little-endian is 0x0A000000 and names no family, so just one reading fits. 7 and 0 name no IP
  // family either way.
  constexpr Case CASES[] = {
      {2, false, true, false},     {2, true, true, false},   {10, false, true, true},
      {10, true, true, true},      {24, true, true, true},   {28, false, true, true},
      {30, true, true, true},      {7, false, false, false}, {0, false, false, false},
      {0x200, true, false, false},  // 2 one byte off: neither order names IP
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(std::to_string(row.family) + (row.big_endian ? " big" : " little"));
    const auto family = loopback_family(testing::bsd_loopback(row.family, row.big_endian, {}));
    // Compares both ways: a family found where none is named fails as well as one that is missed.
    // Past this line the optional is empty only in rows that expect it to be.
    ASSERT_EQ(row.ip, family.has_value());
    if (!family) continue;
    EXPECT_EQ(row.ipv6, family->ipv6);
    EXPECT_EQ(row.big_endian ? std::endian::big : std::endian::little, family->order);
    EXPECT_EQ(row.family, family->value);
  }
  // One byte short of the 4-byte header.
  EXPECT_FALSE(loopback_family(Bytes(3, std::byte{0})));
}

TEST(FrameDecoder, KeepsAddresses) {
  // 43 is the full length of the packet, 20 + 8 + 15, and 63 below is 40 + 8 + 15. If the decoder
  // gave another alternative, std::get would throw and fail the test.
  const Decoded v4 = decode_frame(LinkType::Raw, IPV4_UDP, 43);
  const auto& four = std::get<output::UdpDatagram>(v4).addresses;
  EXPECT_FALSE(four.ipv6);
  // Only the first four bytes are compared, because the same array also has room for the 16 bytes
  // of an IPv6 address.
  EXPECT_EQ((std::array<std::uint8_t, 4>{198, 18, 0, 1}),
            (std::array<std::uint8_t, 4>{four.source[0], four.source[1], four.source[2],
                                         four.source[3]}));
  EXPECT_EQ(2, four.destination[3]);
  const Decoded v6 = decode_frame(LinkType::Raw, IPV6_UDP, 63);
  const auto& six = std::get<output::UdpDatagram>(v6).addresses;
  EXPECT_TRUE(six.ipv6);
  // The first and last bytes are checked, which catches an address read from the wrong offset or
  // cut short.
  EXPECT_EQ(0x20, six.source[0]);
  EXPECT_EQ(1, six.source[15]);
  EXPECT_EQ(2, six.destination[15]);
}

TEST(FrameDecoder, PaddingAfterTheDatagramIsNotPayload) {
  // 14 + 20 + 8 + 1 = 43 bytes before padding, so growing the frame to 60 appends 17 zero bytes.
  // The IP and UDP lengths still describe one byte of payload.
  Bytes frame = testing::ethernet(0x0800, testing::ipv4({}, testing::udp(1, 2, bytes_of("x"))));
  frame.resize(60);  // the shortest Ethernet frame
  const Decoded decoded = decode_frame(LinkType::Ethernet, frame, 60);
  const auto& datagram = std::get<output::UdpDatagram>(decoded);
  EXPECT_EQ(1u, datagram.payload.size());
  // 60 - 43: the padding is counted apart from the payload.
  EXPECT_EQ(17u, datagram.trailing);
}

// One row of the table of frames that give no datagram, with the reason expected for it.
struct LeftOutCase {
  const char* name;
  LinkType link;
  Bytes frame;
  std::uint32_t original_length;  // 0: the frame's length
  LeftOut expected;
};

// The three reasons differ in where the fault lies: NotUdp for frames that carry something else,
// SnapCut for data lost because less was captured than was on the wire, and Malformed for headers
// that contradict each other or the frame.
std::vector<LeftOutCase> left_out_cases() {
  using namespace testing;
  // An ICMP error holds a copy of the packet it answers, here a complete IPv4 and UDP packet after
  // 8 bytes of ICMP header. It must not be mistaken for a datagram of its own. The explicit length
  // 8 keeps the zero bytes, at which a string made from the literal alone would end.
  const Bytes icmp_quoting_udp =
      ipv4({.protocol = 1}, concat(bytes_of(std::string("\x03\x03\0\0\0\0\0\0", 8)), IPV4_UDP));
  // 57 bytes shortened to 54. Two rows use it: with an original length of 57 it is SnapCut, and
  // with its own size as the original length it is Malformed, since nothing was cut and the IP
  // length still asks for more.
  Bytes cut = ethernet(0x0800, IPV4_UDP);
  cut.resize(cut.size() - 3);
  // Keeps the 14-byte Ethernet header and 16 of the 20 bytes of the IPv4 header.
  Bytes header_cut = ethernet(0x0800, IPV4_UDP);
  header_cut.resize(30);
  Bytes snap_cut = ethernet_802_3(llc_snap(0x0800, IPV4_UDP));
  snap_cut.resize(19);  // the addresses, the length, 5 bytes of LLC/SNAP
  // 0x55 is version 5 with a header length of 5 words, the correct 20 bytes, so the version is the
  // one thing wrong. The 0x44 used in a row below is the reverse: version 4 but 4 words, 16 bytes.
  Bytes bad_version = IPV4_UDP;
  bad_version[0] = std::byte{0x55};
  // Most malformed rows break a single length: UDP lengths of 200 and 7 against a real 23, or an
  // IP total of 12 under a 20-byte header. The extension header claims (3 + 1) * 8 = 32 bytes
  // where the payload length allows 8. The 13-byte fragment fails because fragment offsets count
  // units of 8, so no later fragment could start where it ends.
  return {
      {"arp", LinkType::Ethernet, ethernet(0x0806, Bytes(28, std::byte{1})), 0, LeftOut::NotUdp},
      {"802.3 length field", LinkType::Ethernet, ethernet(100, Bytes(100, std::byte{0})), 0,
       LeftOut::NotUdp},
      {"802.3 spanning tree", LinkType::Ethernet,
       ethernet_802_3(concat(bytes_of("\x42\x42\x03"), Bytes(35, std::byte{0}))), 0,
       LeftOut::NotUdp},
      {"802.3 llc/snap of another oui", LinkType::Ethernet,
       ethernet_802_3(llc_snap(0x0800, IPV4_UDP, 0x00000C)), 0, LeftOut::NotUdp},
      {"802.3 llc/snap of arp", LinkType::Ethernet,
       ethernet_802_3(llc_snap(0x0806, Bytes(28, std::byte{1}))), 0, LeftOut::NotUdp},
      {"802.3 frame with no llc header", LinkType::Ethernet, ethernet(0, {}), 0, LeftOut::NotUdp},
      {"802.3 llc/snap cut inside its header", LinkType::Ethernet, snap_cut, 60, LeftOut::SnapCut},
      {"tcp", LinkType::Raw, ipv4({.protocol = 6}, Bytes(20, std::byte{0})), 0, LeftOut::NotUdp},
      {"icmp error quoting udp", LinkType::Raw, icmp_quoting_udp, 0, LeftOut::NotUdp},
      {"icmpv6", LinkType::Raw, ipv6({.next_header = 58}, Bytes(8, std::byte{0})), 0,
       LeftOut::NotUdp},
      {"esp", LinkType::Raw, ipv6({.next_header = 50}, Bytes(16, std::byte{0})), 0,
       LeftOut::NotUdp},
      {"unknown loopback family", LinkType::Null, bsd_loopback(7, false, IPV4_UDP), 0,
       LeftOut::NotUdp},
      {"ipv6 fragment of tcp", LinkType::Raw,
       ipv6({.next_header = 44},
            concat(ipv6_fragment_header(6, 0, true, 1), Bytes(16, std::byte{0}))),
       0, LeftOut::NotUdp},
      {"tcp behind two atomic fragment headers", LinkType::Raw,
       ipv6({.next_header = 44}, concat(concat(ipv6_fragment_header(44, 0, false, 1),
                                               ipv6_fragment_header(6, 0, false, 2)),
                                        Bytes(20, std::byte{0}))),
       0, LeftOut::NotUdp},
      {"snap length cut the payload", LinkType::Ethernet, cut, 57, LeftOut::SnapCut},
      {"snap length cut the ip header", LinkType::Ethernet, header_cut, 57, LeftOut::SnapCut},
      {"frame shorter than its ip length", LinkType::Ethernet, cut, 0, LeftOut::Malformed},
      {"ip header length under 20", LinkType::Raw,
       concat(bytes_of("\x44"), Bytes(IPV4_UDP.begin() + 1, IPV4_UDP.end())), 0,
       LeftOut::Malformed},
      {"version not the ethertype's", LinkType::Ethernet, ethernet(0x0800, bad_version), 0,
       LeftOut::Malformed},
      {"udp length past the ip packet", LinkType::Raw, ipv4({}, udp(1, 2, PAYLOAD, 200)), 0,
       LeftOut::Malformed},
      {"udp length under 8", LinkType::Raw, ipv4({}, udp(1, 2, PAYLOAD, 7)), 0, LeftOut::Malformed},
      {"ip length under its header", LinkType::Raw, ipv4({.total_length = 12}, UDP), 0,
       LeftOut::Malformed},
      {"jumbogram", LinkType::Raw, ipv6({.payload_length = 0}, UDP), 0, LeftOut::Malformed},
      {"extension header past the packet", LinkType::Raw,
       ipv6({.next_header = 0, .payload_length = 8}, concat(ipv6_extension(17, 3), UDP)), 0,
       LeftOut::Malformed},
      {"ipv4 fragment not a multiple of 8", LinkType::Raw,
       ipv4({.more_fragments = true}, Bytes(13, std::byte{0})), 0, LeftOut::Malformed},
      {"empty frame", LinkType::Raw, {}, 0, LeftOut::Malformed},
  };
}

TEST(FrameDecoder, LeavesOutWhatIsNoWholeUdpDatagram) {
  for (const LeftOutCase& row : left_out_cases()) {
    SCOPED_TRACE(row.name);
    // 0 stands for a frame captured whole. The empty frame also ends up with 0, which is its real
    // size.
    const std::uint32_t original = row.original_length != 0
                                       ? row.original_length
                                       : static_cast<std::uint32_t>(row.frame.size());
    const Decoded decoded = decode_frame(row.link, row.frame, original);
    // Stops before std::get, which would throw if the frame had been decoded after all.
    ASSERT_TRUE(std::holds_alternative<LeftOut>(decoded));
    EXPECT_EQ(row.expected, std::get<LeftOut>(decoded));
  }
}

TEST(FrameDecoder, ACutAfterTheDatagramLosesNothing) {
  // 57 bytes grow to 61 while the original length is given as 65, so the capture is short by 4.
  // That alone must not give SnapCut: the IP packet ends at byte 57 and is all there.
  Bytes frame = testing::ethernet(0x0800, IPV4_UDP);
  frame.resize(frame.size() + 4);  // padding, then a frame check sequence cut away
  const Decoded decoded =
      decode_frame(LinkType::Ethernet, frame, static_cast<std::uint32_t>(frame.size() + 4));
  EXPECT_TRUE(std::holds_alternative<output::UdpDatagram>(decoded));
}

TEST(FrameDecoder, DescribesFragments) {
  const Bytes data(16, std::byte{7});
  // The offset is given in bytes. The IPv4 header counts in units of 8 and holds 3 for it, and the
  // decoder must turn that back into 24.
  const Bytes v4 = testing::ethernet(
      0x0800, testing::ipv4(
                  {.identification = 0x1234, .fragment_offset = 24, .more_fragments = true}, data));
  const Decoded first = decode_frame(LinkType::Ethernet, v4, static_cast<std::uint32_t>(v4.size()));
  const auto& four = std::get<Fragment>(first);
  EXPECT_EQ(0x1234u, four.key.identification);
  EXPECT_EQ(17, four.key.protocol);
  EXPECT_EQ(24u, four.offset);
  EXPECT_TRUE(four.more);
  // From the IP header, not from the captured bytes. The two agree here and differ in the
  // shortened frame at the end.
  EXPECT_EQ(16u, four.length);
  EXPECT_EQ(data, Bytes(four.data.begin(), four.data.end()));
  // 14 bytes of Ethernet and 20 of IPv4.
  EXPECT_EQ(34u, four.prefix.size());

  // The last fragment of a datagram: no more follow, but the offset of 48 keeps it from being
  // taken for an atomic one.
  const Bytes v6 = testing::ipv6(
      {.next_header = 0},
      testing::concat(
          testing::ipv6_extension(44, 0),
          testing::concat(testing::ipv6_fragment_header(17, 48, false, 0xABCDEF01), data)));
  const Decoded second = decode_frame(LinkType::Raw, v6, static_cast<std::uint32_t>(v6.size()));
  const auto& six = std::get<Fragment>(second);
  EXPECT_EQ(0xABCDEF01u, six.key.identification);
  EXPECT_EQ(48u, six.offset);
  EXPECT_FALSE(six.more);
  EXPECT_EQ(48u, six.prefix.size());  // the IPv6 header and the hop-by-hop header
  // The first byte of the hop-by-hop header, which directly follows the 40-byte IPv6 header and
  // holds the 44 that names the fragment header.
  EXPECT_EQ(40u, six.next_header_offset);
  EXPECT_EQ(17, six.next_header);

  // A fragment header after an atomic one starts a fragment of its own.
  const Bytes behind_atomic = testing::ipv6(
      {.next_header = 44},
      testing::concat(testing::concat(testing::ipv6_fragment_header(44, 0, false, 1),
                                      testing::ipv6_fragment_header(17, 48, true, 0x0BAD)),
                      data));
  const Decoded third =
      decode_frame(LinkType::Raw, behind_atomic, static_cast<std::uint32_t>(behind_atomic.size()));
  const auto& after = std::get<Fragment>(third);
  // The identification of the second fragment header, not the 1 of the atomic one before it.
  EXPECT_EQ(0x0BADu, after.key.identification);
  EXPECT_EQ(48u, after.offset);
  EXPECT_TRUE(after.more);
  EXPECT_EQ(48u, after.prefix.size());  // the IPv6 header and the atomic fragment header
  // Here the byte that names the real fragment header is the first one of the atomic header.
  EXPECT_EQ(40u, after.next_header_offset);
  EXPECT_EQ(17, after.next_header);

  // Drops 5 of the 16 data bytes from a copy. The original length stays that of the whole frame,
  // so the loss is the snap length's.
  Bytes cut = v4;
  cut.resize(cut.size() - 5);
  const Decoded shortened =
      decode_frame(LinkType::Ethernet, cut, static_cast<std::uint32_t>(v4.size()));
  const auto& partial = std::get<Fragment>(shortened);
  // A cut fragment is still returned as a Fragment instead of SnapCut. The gap between 11 bytes
  // held and 16 declared is what tells the caller that data is missing.
  EXPECT_EQ(11u, partial.data.size());
  EXPECT_EQ(16u, partial.length);
}

}  // namespace
}  // namespace qps::input
