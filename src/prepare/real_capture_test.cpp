// The companion on real captures written by tcpdump, dumpcap, editcap and
// mergecap, and on files derived from them (tests/data/prepare, made by
// tools/make_prepare_captures.sh): every datagram it writes, in order,
// every one it leaves out, by reason, and what it says of the file; and
// the damaged ones it refuses, in its own words.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "prepare/capture_check.hpp"
#include "prepare/prepare_run.hpp"
#include "support/expected_datagrams.hpp"
#include "support/replayed_capture.hpp"
#include "support/temp_dir.hpp"

namespace qps::prepare {
namespace {

namespace fs = std::filesystem;

struct RealCapture {
  const char* file;
  const char* expected;  // the .expected file listing the written datagrams
  const char* filter;
  std::uint64_t records;
  // Left out: not UDP, malformed, snap length, incomplete, too large, filter.
  std::array<std::uint64_t, input::LeftOutCounts::REASONS> left_out;
  bool cut_off;
  std::uint64_t over_snap_length = 0;  // records read up to the snap length
  // Datagrams written with the latest or the earliest time a pcap file holds.
  std::uint64_t times_lowered = 0;
  std::uint64_t times_raised = 0;
  // Sections that each hold the datagrams of `expected`.
  std::size_t expected_repeats = 1;
};

constexpr RealCapture REAL_CAPTURES[] = {
    {"eth_udp.pcap", "eth_udp.expected", "", 28, {15, 0, 0, 0, 0, 0}, false},
    {"eth_udp_nsec.pcap", "eth_udp_nsec.expected", "", 8, {4, 0, 0, 0, 0, 0}, false},
    {"eth_udp_dumpcap.pcapng", "eth_udp_dumpcap.expected", "", 23, {13, 0, 0, 0, 0, 0}, false},
    {"vlan_udp.pcap", "vlan_udp.expected", "", 13, {5, 0, 0, 0, 0, 0}, false},
    {"sll_udp.pcap", "sll_udp.expected", "", 24, {13, 0, 0, 0, 0, 0}, false},
    {"sll2_udp.pcap", "sll2_udp.expected", "", 24, {13, 0, 0, 0, 0, 0}, false},
    {"raw_ip.pcap", "raw_ip.expected", "", 17, {5, 0, 0, 0, 0, 0}, false},
    {"null_udp.pcap", "null_udp.expected", "", 17, {5, 0, 0, 0, 0, 0}, false},
    {"null_udp_be.pcap", "null_udp_be.expected", "", 17, {5, 0, 0, 0, 0, 0}, false},
    {"loop_udp.pcap", "loop_udp.expected", "", 17, {5, 0, 0, 0, 0, 0}, false},
    {"ipv4_options.pcap", "ipv4_options.expected", "", 13, {4, 0, 0, 0, 0, 0}, false},
    {"ipv6_udp.pcap", "ipv6_udp.expected", "", 36, {13, 0, 0, 1, 0, 0}, false},
    {"ipv4_fragments.pcap", "ipv4_fragments.expected", "", 41, {11, 0, 0, 2, 0, 0}, false},
    {"ipv4_fragments.pcap",
     "ipv4_fragments.udp_port_9763.expected",
     "udp port 9763",
     41,
     {11, 0, 0, 2, 0, 3},
     false},
    {"snaplen_200.pcap", "snaplen_200.expected", "", 20, {12, 0, 4, 0, 0, 0}, false},
    {"udp_large.pcap", "udp_large.expected", "", 4, {0, 0, 0, 0, 1, 0}, false},
    {"udp_large_fragments.pcap", "udp_large_fragments.expected", "", 47, {0, 0, 0, 0, 1, 0}, false},
    {"cut_off_data.pcap", "cut_off_data.expected", "", 6, {2, 0, 0, 0, 0, 0}, true},
    {"cut_off_header.pcap", "cut_off_header.expected", "", 6, {2, 0, 0, 0, 0, 0}, true},
    {"cut_off_dumpcap.pcapng", "cut_off_dumpcap.expected", "", 3, {2, 0, 0, 0, 0, 0}, true},
    {"ipv6_repeats.pcap", "ipv6_repeats.expected", "", 8, {1, 0, 0, 0, 0, 0}, false},
    {"times_past_2106.pcapng",
     "times_past_2106.expected",
     "",
     23,
     {13, 0, 0, 0, 0, 0},
     false,
     0,
     5,
     0},
    {"times_before_1970.pcapng",
     "times_before_1970.expected",
     "",
     23,
     {13, 0, 0, 0, 0, 0},
     false,
     0,
     0,
     3},
    {"two_link_types.pcapng", "two_link_types.expected", "", 25, {9, 0, 0, 0, 0, 0}, false},
    {"two_link_types.pcapng",
     "two_link_types.udp_port_9763.expected",
     "udp port 9763",
     25,
     {9, 0, 0, 0, 0, 2},
     false},
    {"two_sections.pcapng", "two_sections.expected", "", 40, {18, 0, 0, 0, 0, 0}, false},
    {"snaplen_smaller.pcap", "snaplen_smaller.expected", "", 28, {15, 0, 6, 0, 0, 0}, false, 6},
    {"eth_udp_fcs.pcap", "eth_udp_fcs.expected", "", 28, {15, 0, 0, 0, 0, 0}, false},
    {"zero_tail.pcapng", "zero_tail.expected", "", 23, {13, 0, 0, 0, 0, 0}, true},
    {"zero_tail_then_bytes.pcapng",
     "zero_tail_then_bytes.expected",
     "",
     23,
     {13, 0, 0, 0, 0, 0},
     true},
    {"simple_packets.pcapng", "simple_packets.expected", "", 23, {13, 0, 0, 0, 0, 0}, false},
    {"raw_ip_linktype_12.pcap", "raw_ip_linktype_12.expected", "", 17, {5, 0, 0, 0, 0, 0}, false},
    {"raw_ip_linktype_14.pcap", "raw_ip_linktype_14.expected", "", 17, {5, 0, 0, 0, 0, 0}, false},
    {"llc_snap.pcap", "llc_snap.expected", "", 10, {3, 0, 0, 0, 0, 0}, false},
    // tcpdump's "udp" tests the Ethernet type field: it selects none of the 4
    // datagrams in 802.3 LLC/SNAP frames, which the filter leaves out too.
    {"llc_snap.pcap", "llc_snap.udp.expected", "udp", 10, {3, 0, 0, 0, 0, 4}, false},
};

void expect_prepared_as_listed(const RealCapture& row) {
  const fs::path data = fs::path(QPS_TEST_DATA) / "prepare";
  const testing::TempDir folder;
  const fs::path out = folder.path() / "out.pcap";
  SCOPED_TRACE(std::string(row.file) + " [" + row.filter + "]");
  auto summary = prepare_capture({(data / row.file).string(), out.string(), row.filter, false});
  ASSERT_TRUE(summary) << summary.error().display();
  const std::vector<std::string> listed = testing::expected_output_lines(data / row.expected);
  EXPECT_FALSE(listed.empty());
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < row.expected_repeats; ++i) {
    expected.insert(expected.end(), listed.begin(), listed.end());
  }
  EXPECT_EQ(expected, testing::prepared_capture_lines(out));
  EXPECT_EQ(row.records, summary->records);
  EXPECT_EQ(expected.size(), summary->written);
  EXPECT_EQ(input::LeftOutCounts(row.left_out), summary->left_out);
  EXPECT_EQ(row.cut_off, summary->cut_off);
  EXPECT_EQ(row.over_snap_length, summary->over_snap_length.records);
  EXPECT_EQ(row.times_lowered, summary->times_lowered);
  EXPECT_EQ(row.times_raised, summary->times_raised);
  std::uint64_t latest = 0;
  std::uint64_t earliest = 0;
  for (const testing::ReplayedRecord& record : testing::read_as_replayed(out).records) {
    // Moved times come from pcapng files, whose output is in nanoseconds.
    if (record.ts_sec == std::numeric_limits<std::uint32_t>::max() &&
        record.ts_subsec == 999'999'999) {
      ++latest;
    }
    if (record.ts_sec == 0 && record.ts_subsec == 0) ++earliest;
  }
  EXPECT_EQ(row.times_lowered, latest);
  EXPECT_EQ(row.times_raised, earliest);
}

TEST(RealCaptures, GiveExactlyTheirExpectedDatagramsAndCounts) {
  for (const RealCapture& row : REAL_CAPTURES) expect_prepared_as_listed(row);
}

// NULL and LOOP captures in files of both byte orders, with IPv4 and IPv6
// under each family value, 24, 28, 30 and Linux's 10, and the same 10
// datagrams and 3 other records: a filter selects what tcpdump selects from
// each file, and of Linux's value what it selects of 24. The pcapng file
// holds three of them as sections, little- and big-endian.
TEST(RealCaptures, LoopbackFamiliesAreFilteredAsTcpdumpFiltersThem) {
  struct Capture {
    const char* file;
    std::size_t copies;
  };
  constexpr Capture CAPTURES[] = {{"null_families_le.pcap", 1},
                                  {"null_families_be.pcap", 1},
                                  {"loop_families_le.pcap", 1},
                                  {"loop_families_be.pcap", 1},
                                  {"bsd_families_sections.pcapng", 3}};
  struct Filter {
    const char* expression;
    const char* expected;
    std::uint64_t filtered;
  };
  constexpr Filter FILTERS[] = {
      {"", "bsd_families.expected", 0},
      {"udp", "bsd_families.udp.expected", 0},
      {"ip", "bsd_families.ip.expected", 8},
      {"ip6", "bsd_families.ip6.expected", 2},
      {"udp port 9763", "bsd_families.udp_port_9763.expected", 5},
  };
  for (const Capture& capture : CAPTURES) {
    for (const Filter& filter : FILTERS) {
      expect_prepared_as_listed({capture.file,
                                 filter.expected,
                                 filter.expression,
                                 13 * capture.copies,
                                 {3 * capture.copies, 0, 0, 0, 0, filter.filtered * capture.copies},
                                 false,
                                 0,
                                 0,
                                 0,
                                 capture.copies});
    }
  }
}

// Simple packet blocks have no time: their datagrams take their neighbours'
// (never the epoch's), and the timing line spans only real times.
TEST(RealCaptures, SimplePacketBlocksAreDatedByTheirNeighbours) {
  const fs::path data = fs::path(QPS_TEST_DATA) / "prepare";
  const testing::TempDir folder;
  const fs::path out = folder.path() / "out.pcap";
  const fs::path reference = folder.path() / "reference.pcap";
  auto summary =
      prepare_capture({(data / "simple_packets.pcapng").string(), out.string(), "", false});
  ASSERT_TRUE(summary) << summary.error().display();
  ASSERT_TRUE(
      prepare_capture({(data / "eth_udp_dumpcap.pcapng").string(), reference.string(), "", false}));
  const auto written = testing::read_as_replayed(out).records;
  const auto timed = testing::read_as_replayed(reference).records;
  ASSERT_EQ(timed.size(), written.size());
  // The first datagram (packet 3) takes the next one's time (packet 4), the
  // eighth (packet 10) the previous one's (packet 9).
  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t like = i == 0 ? 1 : i == 7 ? 6 : i;
    EXPECT_EQ(timed[like].ts_sec, written[i].ts_sec);
    EXPECT_EQ(timed[like].ts_subsec, written[i].ts_subsec);
  }
  EXPECT_EQ(written.size(), summary->recorded.datagrams());
  EXPECT_EQ(written.size() - 2, summary->recorded.timed());
}

struct RefusedCapture {
  const char* file;
  kit::Failure::Kind kind;
  const char* cause;  // after the file's name
};

constexpr RefusedCapture REFUSED_CAPTURES[] = {
    {"linktype_reserved_bits.pcap", kit::Failure::Kind::Input,
     "the file header is damaged: its link-type field has reserved bits set (0x00300000)"},
    {"version_1_4.pcap", kit::Failure::Kind::Input,
     "pcap format version 1.4 is not supported; supported are versions 2.0 to 2.4"},
    {"header_cut_10_bytes.pcap", kit::Failure::Kind::Input,
     "ends after 10 bytes, inside its 24-byte pcap file header"},
    {"damaged_record.pcap", kit::Failure::Kind::Input,
     "record 3, at byte 140, is damaged: it claims 2130706474 captured bytes, more than any "
     "capture holds (262144)"},
    {"damaged_block.pcapng", kit::Failure::Kind::Input,
     "packet block at byte 384 is damaged: its length at its end, 100, differs from the one at "
     "its start, 96"},
    {"zero_gap.pcapng", kit::Failure::Kind::Input,
     "block at byte 5148 is damaged: 4096 zero bytes stand where it should start, and blocks "
     "follow them (the first at byte 9244)"},
    {"link_type_149.pcap", kit::Failure::Kind::LinkType,
     "link type 149 (unknown) is not supported; supported are EN10MB (Ethernet, with VLAN tags), "
     "LINUX_SLL and LINUX_SLL2 (Linux cooked), NULL and LOOP (BSD loopback), RAW, IPV4 and IPV6 "
     "(raw IP)"},
};

TEST(RealCaptures, DamagedOnesAreRefusedInTheProgramsOwnWords) {
  const fs::path data = fs::path(QPS_TEST_DATA) / "prepare";
  const testing::TempDir folder;
  const fs::path out = folder.path() / "out.pcap";
  for (const RefusedCapture& row : REFUSED_CAPTURES) {
    SCOPED_TRACE(row.file);
    const std::string in = (data / row.file).string();
    auto summary = prepare_capture({in, out.string(), "", false});
    ASSERT_FALSE(summary);
    EXPECT_EQ(row.kind, summary.error().kind());
    EXPECT_EQ(in + ": " + row.cause, summary.error().display());
    auto report = check_capture(in);
    ASSERT_FALSE(report);
    EXPECT_EQ(in + ": " + row.cause, report.error().display());
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace qps::prepare
