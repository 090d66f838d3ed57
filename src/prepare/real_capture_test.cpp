// The companion on real captures written by tcpdump, dumpcap and editcap
// (tests/data/prepare, made by tools/make_prepare_captures.sh): every
// datagram it writes, in order, and every one it leaves out, by reason.
#include <gtest/gtest.h>

#include <filesystem>

#include "prepare/prepare_run.hpp"
#include "support/expected_datagrams.hpp"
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
  std::array<std::uint64_t, LeftOutCounts::REASONS> left_out;
  bool cut_off;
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
};

TEST(RealCaptures, GiveExactlyTheirExpectedDatagramsAndCounts) {
  const fs::path data = fs::path(QPS_TEST_DATA) / "prepare";
  const testing::TempDir folder;
  const fs::path out = folder.path() / "out.pcap";
  for (const RealCapture& row : REAL_CAPTURES) {
    SCOPED_TRACE(std::string(row.file) + " [" + row.filter + "]");
    auto summary = prepare_capture({(data / row.file).string(), out.string(), row.filter, false});
    ASSERT_TRUE(summary) << summary.error().display();
    const std::vector<std::string> expected = testing::expected_output_lines(data / row.expected);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(expected, testing::prepared_capture_lines(out));
    EXPECT_EQ(row.records, summary->records);
    EXPECT_EQ(expected.size(), summary->written);
    EXPECT_EQ(LeftOutCounts(row.left_out), summary->left_out);
    EXPECT_EQ(row.cut_off, summary->cut_off);
  }
}

}  // namespace
}  // namespace qps::prepare
