#include "input/packet_filter.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "support/frame_builder.hpp"

namespace qps::input {
namespace {

using testing::Bytes;

const Bytes UDP = testing::udp(8022, 9763, testing::bytes_of("sample"));
const Bytes IPV4_UDP = testing::ipv4({}, UDP);
const Bytes IPV6_UDP = testing::ipv6({}, UDP);

// Whether the filter selects `frame`, with libpcap linked; loaded, as the
// player has it, it must judge the same.
bool selects(const std::string& expression, LinkType link, const Bytes& frame) {
  std::vector<bool> seen;
  for (const PcapLoader pcap : {&linked_pcap, &loaded_pcap}) {
    PacketFilters filters(expression, pcap);
    EXPECT_TRUE(filters.prepare(link));
    seen.push_back(filters.matches(link, frame));
  }
  EXPECT_EQ(seen.front(), seen.back()) << "libpcap linked, then loaded";
  return seen.front();
}

// A BSD loopback frame is judged as a capture tool judges it in a file: the
// family in the file's byte order, told by the family's own, IPv6 under any
// system's value, Linux's too. A LOOP family is big-endian; one stored
// little-endian is still the IP the decoder takes it for.
TEST(PacketFilters, JudgeLoopbackFramesByTheirFamilyInEitherByteOrder) {
  struct Case {
    LinkType link;
    std::uint32_t family;
    bool big_endian;
  };
  constexpr Case IPV4_CASES[] = {
      {LinkType::Null, 2, false},
      {LinkType::Null, 2, true},
      {LinkType::Loop, 2, true},
      {LinkType::Loop, 2, false},
  };
  constexpr Case IPV6_CASES[] = {
      {LinkType::Null, 24, false}, {LinkType::Null, 28, false}, {LinkType::Null, 30, false},
      {LinkType::Null, 10, false}, {LinkType::Null, 24, true},  {LinkType::Null, 28, true},
      {LinkType::Null, 30, true},  {LinkType::Null, 10, true},  {LinkType::Loop, 24, true},
      {LinkType::Loop, 28, true},  {LinkType::Loop, 30, true},  {LinkType::Loop, 10, true},
      {LinkType::Loop, 30, false}, {LinkType::Loop, 10, false},
  };
  for (const bool ipv6 : {false, true}) {
    for (const Case& row :
         ipv6 ? std::span<const Case>(IPV6_CASES) : std::span<const Case>(IPV4_CASES)) {
      SCOPED_TRACE(std::string(row.link == LinkType::Null ? "NULL" : "LOOP") + " family " +
                   std::to_string(row.family) + (row.big_endian ? " big" : " little"));
      const Bytes frame =
          testing::bsd_loopback(row.family, row.big_endian, ipv6 ? IPV6_UDP : IPV4_UDP);
      EXPECT_TRUE(selects("udp", row.link, frame));
      EXPECT_TRUE(selects("udp dst port 9763", row.link, frame));
      EXPECT_FALSE(selects("udp dst port 7000", row.link, frame));
      EXPECT_EQ(ipv6, selects("ip6", row.link, frame));
      EXPECT_EQ(!ipv6, selects("ip", row.link, frame));
    }
  }
}

// Where the family is already one a capture tool knows, the program sees
// the frame as stored, link header and all.
TEST(PacketFilters, SeeAKnownLoopbackFamilyAsStored) {
  const Bytes little = testing::bsd_loopback(30, false, IPV6_UDP);
  EXPECT_TRUE(selects("link[0] == 30 and ip6", LinkType::Null, little));
  const Bytes big = testing::bsd_loopback(28, true, IPV6_UDP);
  EXPECT_TRUE(selects("link[3] == 28 and ip6", LinkType::Null, big));
  EXPECT_TRUE(selects("link[3] == 28 and ip6", LinkType::Loop, big));
}

// One filter over frames of both byte orders and both link types, as a
// pcapng file with several sections and interfaces holds them.
TEST(PacketFilters, OneFilterServesBothByteOrders) {
  PacketFilters filters("ip6 and udp", linked_pcap);
  ASSERT_TRUE(filters.prepare(LinkType::Null));
  ASSERT_TRUE(filters.prepare(LinkType::Loop));
  EXPECT_TRUE(filters.matches(LinkType::Null, testing::bsd_loopback(24, false, IPV6_UDP)));
  EXPECT_TRUE(filters.matches(LinkType::Null, testing::bsd_loopback(24, true, IPV6_UDP)));
  EXPECT_TRUE(filters.matches(LinkType::Loop, testing::bsd_loopback(24, true, IPV6_UDP)));
  EXPECT_FALSE(filters.matches(LinkType::Null, testing::bsd_loopback(2, true, IPV4_UDP)));
}

// An 802.3 frame carries IP behind its LLC/SNAP header, and the decoder
// finds UDP there; a capture tool's "udp" tests the Ethernet type field and
// so does not select it. The filter agrees with the capture tool.
TEST(PacketFilters, JudgeLlcSnapFramesAsCaptureToolsDo) {
  const Bytes snap = testing::ethernet_802_3(testing::llc_snap(0x0800, IPV4_UDP));
  EXPECT_FALSE(selects("udp", LinkType::Ethernet, snap));
  EXPECT_TRUE(selects("ether[20:2] == 0x0800", LinkType::Ethernet, snap));
  EXPECT_TRUE(selects("udp", LinkType::Ethernet, testing::ethernet(0x0800, IPV4_UDP)));
}

// An expression that compiles for other link types but not for this one
// names the link type, the first one compiled for too, as for the only link
// type of a classic file; one that compiles for none (a syntax error) is
// the expression's own fault.
TEST(PacketFilters, NameTheLinkTypeAnExpressionCannotBeCompiledFor) {
  struct Case {
    const char* expression;
    LinkType link;
    const char* subject;
  };
  constexpr Case CASES[] = {
      {"ether host 02:00:00:00:00:01", LinkType::Raw,
       "filter \"ether host 02:00:00:00:00:01\" for link type RAW (Raw IP): "},
      {"ether host 02:00:00:00:00:01", LinkType::Null,
       "filter \"ether host 02:00:00:00:00:01\" for link type NULL (BSD loopback): "},
      {"udp port", LinkType::Ethernet, "filter \"udp port\": "},
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.expression);
    PacketFilters filters(row.expression, linked_pcap);
    const auto prepared = filters.prepare(row.link);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(kit::Failure::Kind::Filter, prepared.error().kind());
    const std::string text = prepared.error().display();
    EXPECT_EQ(row.subject, text.substr(0, std::string(row.subject).size())) << text;
    EXPECT_FALSE(filters.prepared(row.link));
  }
}

// Without libpcap no expression compiles: the filter is named with the
// loader's cause, as any other reason it cannot be compiled.
TEST(PacketFilters, LibraryThatCannotBeHadIsAFilterError) {
  PacketFilters filters("udp", []() -> Result<const PcapLibrary*, std::string> {
    return Unexpected{std::string("libpcap.so.0.8: cannot open shared object file")};
  });
  const auto prepared = filters.prepare(LinkType::Ethernet);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(kit::Failure::Kind::Filter, prepared.error().kind());
  EXPECT_EQ("filter \"udp\": cannot be compiled: libpcap.so.0.8: cannot open shared object file",
            prepared.error().display());
  EXPECT_FALSE(filters.prepared(LinkType::Ethernet));
}

}  // namespace
}  // namespace qps::input
