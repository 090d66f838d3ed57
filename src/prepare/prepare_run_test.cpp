/*
 * Runs prepare_capture from end to end on captures built in memory, then checks what it reports
 * and what the replay would send. A test builds frames, wraps them as pcap or pcapng, calls the
 * fixture's prepare() and reads out.pcap back through the replay's reader, so a wrong header
 * length or time shows up in a payload or a stamp. Summary texts are compared whole, which ties
 * their wording to the counts behind them. The failure tests look at the error's kind or message,
 * and the table of failures also at the folder, where the earlier output must stay as it was.
 */
#include "prepare/prepare_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "prepare/capture_check.hpp"
#include "prepare/prepare_texts.hpp"
#include "support/capture_writer.hpp"
#include "support/frame_builder.hpp"
#include "support/replayed_capture.hpp"
#include "support/temp_dir.hpp"

namespace qps::prepare {
namespace {

using testing::Bytes;
using testing::text_of;
namespace fs = std::filesystem;

// The link type number the test files carry for Ethernet frames. The tests that need raw IP, with
// no link header at all, write 101 instead.
constexpr std::uint32_t LINKTYPE_ETHERNET = 1;

// One output record as the replay's own reader sees it.
struct Written {
  // The fraction is in the unit of the output's magic, microseconds or nanoseconds, so the same
  // number means different times in the two. Tests that care fetch the magic as well.
  std::uint32_t seconds, fraction;
  std::string payload;  // what the replay sends
  // Lets a test compare the whole output in one EXPECT_EQ on vectors, which checks the order and
  // the number of records along with their contents.
  bool operator==(const Written&) const = default;
};

// googletest builds a new fixture for each test, so each has its own folder and no test sees
// another's files. Within a test, repeated runs share in.pcap and out.pcap.
class PrepareCapture : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    return folder_.write(name, bytes);
  }
  // Fills the request in the order of its fields: input, output, filter, progress. An empty filter
  // selects every UDP datagram, and the last value keeps the progress line off.
  Result<PrepareSummary, kit::Failure> prepare(const fs::path& in, const std::string& filter = "") {
    return prepare_capture({in.string(), out().string(), filter, false});
  }
  fs::path out() const { return folder_.path() / "out.pcap"; }

  // A filter on Ethernet addresses cannot be compiled for the raw-IP
  // interface of `in`: the refusal names that link type.
  void expect_no_raw_ip_filter(const fs::path& in) {
    auto refused = prepare(in, "ether host 02:00:00:00:00:01");
    // A failed ASSERT returns from this helper alone, not from the test that called it. It has to
    // stop here because error() below needs a failed result.
    ASSERT_FALSE(refused);
    EXPECT_EQ(kit::Failure::Kind::Filter, refused.error().kind());
    // Only the beginning of the message is compared, up to and including the colon. The reason
    // that follows it is left open, so that its wording does not matter here.
    const std::string subject =
        "filter \"ether host 02:00:00:00:00:01\" for link type RAW (Raw IP): ";
    EXPECT_EQ(subject, refused.error().display().substr(0, subject.size()));
  }

  // Every record of the output through the replay's reader, and its magic.
  std::vector<Written> read_output(std::uint32_t* magic = nullptr) {
    const testing::ReplayedCapture capture = testing::read_as_replayed(out());
    // EXPECT and not ASSERT: an ASSERT returns without a value, which does not compile in a
    // function that returns the records. After a refusal the test goes on with whatever records
    // were read.
    EXPECT_EQ("", capture.refusal) << "output unreadable";
    EXPECT_FALSE(capture.cut_short) << "output cut short";
    if (magic != nullptr) *magic = capture.header.magic;
    std::vector<Written> records;
    for (const testing::ReplayedRecord& record : capture.records) {
      const auto* bytes = reinterpret_cast<const char*>(record.data.data());
      // The payload starts after the 32 bytes the replay cuts from a record, so this is what would
      // go out on the wire. The subtraction relies on a record holding at least 32 bytes.
      records.push_back(
          {record.ts_sec, record.ts_subsec, std::string(bytes + 32, record.data.size() - 32)});
    }
    return records;
  }

  // Holds the input and the output side by side, so a temporary file left next to the output would
  // show in a listing of this folder.
  testing::TempDir folder_;
};

// An Ethernet frame around an IPv4 UDP datagram, 14 + 20 + 8 = 42 bytes of headers before the
// payload. Other tests count on that size: "fits" makes 46 bytes, below a snap length of 60, and a
// payload of one letter makes 43, which places the damaged byte in the failure table.
Bytes ethernet_udp(std::uint16_t port, const std::string& payload) {
  return testing::ethernet(
      0x0800, testing::ipv4({}, testing::udp(40000, port, testing::bytes_of(payload))));
}

// Runs all four mixes of precision and byte order. The fractions 999999 and 7 are valid in both
// units, so they must come out unchanged, and the output's magic must follow the input's precision
// whatever its byte order.
TEST_F(PrepareCapture, KeepsTimestampsAndPrecisionInEveryByteOrder) {
  for (bool nanoseconds : {false, true}) {
    for (bool big_endian : {false, true}) {
      SCOPED_TRACE(std::string(nanoseconds ? "nano " : "micro ") + (big_endian ? "big" : "little"));
      // The same two file names serve all four passes, so from the second pass on the run also
      // replaces an earlier output.
      const auto in =
          write("in.pcap", testing::pcap_file(LINKTYPE_ETHERNET,
                                              {{ethernet_udp(1, "one"), 0, 1700000001, 999999},
                                               {ethernet_udp(1, "two"), 0, 1700000002, 7}},
                                              nanoseconds, big_endian));
      auto summary = prepare(in);
      ASSERT_TRUE(summary) << summary.error().display();
      std::uint32_t magic = 0;
      EXPECT_EQ((std::vector<Written>{{1700000001, 999999, "one"}, {1700000002, 7, "two"}}),
                read_output(&magic));
      EXPECT_EQ(nanoseconds ? MAGIC_NANOSECONDS : MAGIC_MICROSECONDS, magic);
      EXPECT_EQ(2u, summary->records);
      EXPECT_EQ(2u, summary->written);
    }
  }
}

// Only the first fragment of a datagram holds the UDP ports, so a filter on ports applied to
// single fragments would lose the later ones. Both large datagrams must come out whole, in IPv4
// and in IPv6.
TEST_F(PrepareCapture, PortFilterKeepsEveryFragmentOfASelectedDatagram) {
  std::vector<testing::CapturedFrame> records;
  const std::string big(3000, 'b');
  // The UDP datagram is 3000 + 8 = 3008 bytes. In pieces of 1480 that makes three IPv4 fragments
  // (1480, 1480, 48), and in pieces of 1232 three IPv6 ones (1232, 1232, 544). With the two small
  // frames that is the 8 records of the summary.
  for (const Bytes& piece :
       testing::ipv4_fragments({}, testing::udp(40000, 9763, testing::bytes_of(big)), 1480)) {
    records.push_back({testing::ethernet(0x0800, piece)});
  }
  for (const Bytes& piece :
       testing::ipv6_fragments({}, 3, testing::udp(40000, 9763, testing::bytes_of(big)), 1232)) {
    records.push_back({testing::ethernet(0x86DD, piece)});
  }
  records.push_back({ethernet_udp(53, "dns")});
  records.push_back({ethernet_udp(9763, "small")});
  const auto in = write("in.pcap", testing::pcap_file(LINKTYPE_ETHERNET, records));
  auto summary = prepare(in, "udp dst port 9763");
  ASSERT_TRUE(summary) << summary.error().display();
  const std::vector<Written> written = read_output();
  ASSERT_EQ(3u, written.size());
  EXPECT_EQ(big, written[0].payload);
  EXPECT_EQ(big, written[1].payload);
  EXPECT_EQ("small", written[2].payload);
  // Records and datagrams need not add up: six fragment records became two datagrams, so 8 read
  // gives 3 written and 1 left out.
  EXPECT_EQ(
      "quarlo-capture-prepare: 8 records read, 3 datagrams written; left out: 1 not "
      "selected by the filter\n",
      summary_text(*summary));
}

// A classic record holds unsigned 32-bit seconds; a pcapng one does not.
TEST_F(PrepareCapture, TimesAPcapFileCannotHoldGoToItsNearestEndAndAreSaid) {
  constexpr std::uint64_t PER_SECOND = 1'000'000;
  // The second interface shifts its times by -2,000,000,000 seconds, so a stamp of 1,000,000,000 s
  // means one billion seconds before 1970, in 1938. The packet at 4,294,967,296 s is one second
  // past the largest unsigned 32-bit value.
  const std::string file =
      testing::PcapngWriter()
          .interface(LINKTYPE_ETHERNET)
          .interface(LINKTYPE_ETHERNET, 0, 6, -2'000'000'000)
          .enhanced_packet(0, 1'700'000'000 * PER_SECOND + 5, text_of(ethernet_udp(1, "now")))
          .enhanced_packet(0, 4'294'967'296 * PER_SECOND, text_of(ethernet_udp(1, "2106")))
          .enhanced_packet(1, 1'000'000'000 * PER_SECOND, text_of(ethernet_udp(1, "1938")))
          .enhanced_packet(0, 4'294'967'295 * PER_SECOND + 1, text_of(ethernet_udp(1, "last")))
          .bytes();
  auto summary = prepare(write("in.pcapng", file));
  ASSERT_TRUE(summary) << summary.error().display();
  // The output is in nanoseconds, so 5 microseconds read back as 5000. "2106" gets the very last
  // nanosecond a record can hold, and "1938" gets zero. "last" is 1 microsecond into the last
  // second, which still fits, so it keeps its time and is not counted as changed.
  EXPECT_EQ((std::vector<Written>{{1700000000, 5000, "now"},
                                  {4294967295, 999999999, "2106"},
                                  {0, 0, "1938"},
                                  {4294967295, 1000, "last"}}),
            read_output());
  EXPECT_EQ(
      "quarlo-capture-prepare: 4 records read, 4 datagrams written; left out: nothing\n"
      "quarlo-capture-prepare: 1 datagram was captured after the latest time a pcap file holds "
      "(2106-02-07 06:28:15 UTC): written with that time\n"
      "quarlo-capture-prepare: 1 datagram was captured before the earliest time a pcap file "
      "holds (1970-01-01 00:00:00 UTC): written with that time\n",
      summary_text(*summary));
  // The span of the times as written: what --check of the output says.
  auto check = check_capture(out().string());
  // The check reads the finished file afresh, so it knows only the times as written. Equal spans
  // show that the summary counted the changed times and not the original ones.
  ASSERT_TRUE(check) << check.error().display();
  EXPECT_EQ(check->recorded.span_ns(), summary->recorded.span_ns());
  EXPECT_EQ(output::timing_line("x", check->recorded), output::timing_line("x", summary->recorded));
}

// Only a damaged classic record holds a fraction of a second or more.
TEST_F(PrepareCapture, FractionsOfASecondOrMoreAreCarriedIntoTheSecondsAndSaid) {
  for (bool nanoseconds : {false, true}) {
    SCOPED_TRACE(nanoseconds ? "nano" : "micro");
    // One whole second in the unit of the file. The largest fraction used, 3 * 1,000,000,000 + 5,
    // still fits the 32-bit field.
    const std::uint32_t second = nanoseconds ? 1'000'000'000 : 1'000'000;
    const auto in =
        write("in.pcap", testing::pcap_file(LINKTYPE_ETHERNET,
                                            {{ethernet_udp(1, "one"), 0, 10, second},
                                             {ethernet_udp(1, "two"), 0, 10, 7},
                                             {ethernet_udp(1, "three"), 0, 10, 3 * second + 5},
                                             {ethernet_udp(1, "2106"), 0, 4294967295, second}},
                                            nanoseconds));
    auto summary = prepare(in);
    ASSERT_TRUE(summary) << summary.error().display();
    // Carried past the latest time a record holds, it is written with that
    // time, and counted on both lines.
    EXPECT_EQ(
        (std::vector<Written>{
            {11, 0, "one"}, {10, 7, "two"}, {13, 5, "three"}, {4294967295, second - 1, "2106"}}),
        read_output());
    // Three records had whole seconds to carry: "one", "three" and "2106". The last of them then
    // passed 4294967295 seconds and was lowered too, so the two lines together count 4 for 3
    // datagrams.
    EXPECT_EQ(
        "quarlo-capture-prepare: 4 records read, 4 datagrams written; left out: nothing\n"
        "quarlo-capture-prepare: 1 datagram was captured after the latest time a pcap file holds "
        "(2106-02-07 06:28:15 UTC): written with that time\n"
        "quarlo-capture-prepare: 3 datagrams were stamped with a fraction of a second of one "
        "second or more: written with the whole seconds carried into its seconds\n",
        summary_text(*summary));
  }
}

// A simple packet block's datagram takes a neighbour's time; the span
// counts only the times packets came with.
TEST_F(PrepareCapture, DatagramsWithoutTimesTakeANeighboursAndLeaveTheSpanAlone) {
  constexpr std::uint64_t PER_SECOND = 1'000'000;
  // Simple packet blocks have no time field. "first" has no timed packet before it and takes the
  // time of the one after it; "after arp" takes the time of the one before it. In both cases that
  // is the ARP frame, which gives its time though it is not written itself.
  const std::string file =
      testing::PcapngWriter()
          .interface(LINKTYPE_ETHERNET)
          .simple_packet(text_of(ethernet_udp(1, "first")))
          .enhanced_packet(0, 1'000 * PER_SECOND, text_of(testing::ethernet(0x0806, Bytes(28))))
          .simple_packet(text_of(ethernet_udp(1, "after arp")))
          .enhanced_packet(0, 1'003 * PER_SECOND, text_of(ethernet_udp(1, "three")))
          .enhanced_packet(0, 1'004 * PER_SECOND, text_of(ethernet_udp(1, "four")))
          .bytes();
  auto summary = prepare(write("in.pcapng", file));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ((std::vector<Written>{
                {1000, 0, "first"}, {1000, 0, "after arp"}, {1003, 0, "three"}, {1004, 0, "four"}}),
            read_output());
  // All four datagrams count, but the span runs from 1003 to 1004, the two that came with times of
  // their own. Had the borrowed 1000 counted, it would be four seconds.
  EXPECT_EQ(4u, summary->recorded.datagrams());
  EXPECT_EQ(1'000'000'000u, summary->recorded.span_ns());
}

// An empty capture in either format is no failure.
TEST_F(PrepareCapture, ACaptureWithoutRecordsGivesAnEmptyOutput) {
  // The first is a pcap header with no record after it, the second a pcapng section header with no
  // interface. Both are written under the name "in", so the format has to be told from the
  // contents.
  const std::string files[] = {testing::pcap_file(LINKTYPE_ETHERNET, {}),
                               testing::PcapngWriter().bytes()};
  for (const std::string& file : files) {
    auto summary = prepare(write("in", file));
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(std::vector<Written>{}, read_output());
    EXPECT_EQ("quarlo-capture-prepare: 0 records read, 0 datagrams written; left out: nothing\n",
              summary_text(*summary));
    EXPECT_FALSE(summary->cut_off);
  }
}

// Zeros where a block should start, as a writer that died leaves them, and
// bytes after them among which no block starts: what came before is
// written, and the summary says why the rest is not.
TEST_F(PrepareCapture, ZeroBytesAfterTheLastBlockKeepWhatCameBefore) {
  const std::string file = testing::PcapngWriter()
                               .interface(LINKTYPE_ETHERNET)
                               .enhanced_packet(0, 0, text_of(ethernet_udp(1, "kept")))
                               .raw(std::string(4096, '\0'))
                               .bytes();
  struct Case {
    const char* name;
    std::string after;  // the zeros
    std::uint64_t others;
    std::string note;
  };
  // The rows differ only in what follows the 4096 zeros. With nothing after them the note tells of
  // a file cut off; with 8 more bytes it tells of lost writes and counts those bytes apart from
  // the zeros.
  const Case cases[] = {
      {"zeros alone", "", 0,
       "quarlo-capture-prepare: in.pcapng ends in 4096 zero bytes where a block should start (cut "
       "off while it was written); everything before them was kept\n"},
      {"zeros, then other bytes", "garbage!", 8,
       "quarlo-capture-prepare: in.pcapng ends in 4096 zero bytes where a block should start, "
       "then 8 bytes in which no block starts (its last writes were lost); everything before "
       "them was kept\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto summary = prepare(write("in.pcapng", file + row.after));
    ASSERT_TRUE(summary) << summary.error().display();
    ASSERT_EQ(1u, read_output().size());
    EXPECT_TRUE(summary->cut_off);
    EXPECT_EQ(4096u, summary->zero_tail.zeros);
    EXPECT_EQ(row.others, summary->zero_tail.others);
    EXPECT_EQ(row.note, cut_off_text("in.pcapng", summary->cut_inside, summary->zero_tail));
  }
}

// A file cut off inside a block that holds no packet says which.
TEST_F(PrepareCapture, CutOffInsideABlockSaysWhichBlock) {
  // The writer starts with a section header, so cutting off as many bytes as an empty writer gives
  // leaves the interface description block alone.
  const std::string interface =
      testing::PcapngWriter().interface(101).bytes().substr(testing::PcapngWriter().bytes().size());
  // The block lacks its last 4 bytes, where pcapng repeats the block's total length, so the file
  // ends just before the block is complete. The packet before it must still be written.
  const std::string file = testing::PcapngWriter()
                               .interface(LINKTYPE_ETHERNET)
                               .enhanced_packet(0, 0, text_of(ethernet_udp(1, "kept")))
                               .raw(interface.substr(0, interface.size() - 4))
                               .bytes();
  auto summary = prepare(write("in.pcapng", file));
  ASSERT_TRUE(summary) << summary.error().display();
  ASSERT_EQ(1u, read_output().size());
  EXPECT_TRUE(summary->cut_off);
  EXPECT_EQ(
      "quarlo-capture-prepare: in.pcapng ends inside an interface description block (cut off "
      "while it was written); everything before it was kept\n",
      cut_off_text("in.pcapng", summary->cut_inside, summary->zero_tail));
}

TEST_F(PrepareCapture, SkippedSectionsAreSaid) {
  // The writer's own section header takes the first 28 bytes. Dropping them leaves just the
  // big-endian section of version 2.0 with its interface and packet, ready to be appended to
  // another file.
  const std::string section = testing::PcapngWriter()
                                  .section(std::endian::big, 2, 0)
                                  .interface(LINKTYPE_ETHERNET)
                                  .enhanced_packet(0, 0, text_of(ethernet_udp(1, "lost")))
                                  .bytes()
                                  .substr(28);
  const std::string file = testing::PcapngWriter()
                               .interface(LINKTYPE_ETHERNET)
                               .enhanced_packet(0, 0, text_of(ethernet_udp(1, "kept")))
                               .raw(section)
                               .bytes();
  auto one = prepare(write("in.pcapng", file));
  ASSERT_TRUE(one) << one.error().display();
  // The packet in the skipped section is neither read nor left out: it appears in no count but
  // that of the section.
  EXPECT_EQ(
      "quarlo-capture-prepare: 1 record read, 1 datagram written; left out: nothing\n"
      "quarlo-capture-prepare: 1 section in pcapng format version 2.0, which is not read, was "
      "skipped with its packets\n",
      summary_text(*one));
  // A second skipped section changes the wording to the plural, where only the first version is
  // named.
  auto two = prepare(write("in.pcapng", file + section));
  ASSERT_TRUE(two) << two.error().display();
  EXPECT_EQ(
      "quarlo-capture-prepare: 1 record read, 1 datagram written; left out: nothing\n"
      "quarlo-capture-prepare: 2 sections in pcapng format versions not read (the first 2.0) "
      "were skipped with their packets\n",
      summary_text(*two));
}

TEST_F(PrepareCapture, RecordsLongerThanTheSnapLengthAreSaid) {
  testing::CaptureHeader header;
  header.snaplen = 60;
  // The frames are 46, 142 and 92 bytes long against a snap length of 60. The last two are read
  // only up to 60 bytes, so their datagrams are incomplete and are left out, and the summary says
  // both things.
  const std::string file = testing::CaptureWriter({}, header)
                               .record(1, 0, text_of(ethernet_udp(1, "fits")))
                               .record(2, 0, text_of(ethernet_udp(1, std::string(100, 'x'))))
                               .record(3, 0, text_of(ethernet_udp(1, std::string(50, 'y'))))
                               .bytes();
  auto summary = prepare(write("in.pcap", file));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ((std::vector<Written>{{1, 0, "fits"}}), read_output());
  EXPECT_EQ(
      "quarlo-capture-prepare: 3 records read, 1 datagram written; left out: 2 cut by the snap "
      "length\n"
      "quarlo-capture-prepare: 2 records are longer than the file's snap length (60 bytes): read "
      "only up to it, as capture tools read them\n",
      summary_text(*summary));
}

// The filter is compiled for each link type of the capture, and a link
// type it cannot be compiled for is named.
TEST_F(PrepareCapture, FilterSelectsOnEveryInterfaceWhateverItsLinkType) {
  const Bytes v4 = testing::ipv4({}, testing::udp(40000, 9763, testing::bytes_of("raw")));
  // The same expression has to match behind an Ethernet header on interface 0 and at the very
  // start of the packet on interface 1. A filter compiled for one link type alone would look at
  // the wrong offsets on the other.
  const std::string file = testing::PcapngWriter()
                               .interface(LINKTYPE_ETHERNET)
                               .interface(101)
                               .enhanced_packet(0, 1, text_of(ethernet_udp(9763, "eth")))
                               .enhanced_packet(1, 2, text_of(v4))
                               .enhanced_packet(0, 3, text_of(ethernet_udp(53, "dns")))
                               .bytes();
  const fs::path in = write("in.pcapng", file);
  auto summary = prepare(in, "udp dst port 9763");
  ASSERT_TRUE(summary) << summary.error().display();
  const std::vector<Written> written = read_output();
  ASSERT_EQ(2u, written.size());
  EXPECT_EQ("eth", written[0].payload);
  EXPECT_EQ("raw", written[1].payload);
  EXPECT_EQ(1u, summary->left_out[input::LeftOut::Filtered]);

  // An expression that is fine for the Ethernet interface still fails the run if the raw IP
  // interface cannot use it.
  expect_no_raw_ip_filter(in);
}

// A classic file has one link type: one the expression cannot be compiled
// for is named all the same.
TEST_F(PrepareCapture, FilterThatCannotBeCompiledForAClassicFilesLinkTypeNamesIt) {
  const Bytes v4 = testing::ipv4({}, testing::udp(40000, 9763, testing::bytes_of("raw")));
  const fs::path in = write("in.pcap", testing::pcap_file(101, {{v4}}));
  expect_no_raw_ip_filter(in);
}

TEST_F(PrepareCapture, CutOffInputKeepsWhatCameBefore) {
  std::string file =
      testing::pcap_file(LINKTYPE_ETHERNET, {{ethernet_udp(1, "kept")}, {ethernet_udp(1, "lost")}});
  // Takes 3 bytes from the second record's data and leaves its header whole. The record then
  // promises more than the file holds, so it is not counted as read and the run still succeeds.
  file.resize(file.size() - 3);
  auto summary = prepare(write("in.pcap", file));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_TRUE(summary->cut_off);
  EXPECT_EQ(1u, summary->records);
  ASSERT_EQ(1u, read_output().size());
  EXPECT_EQ("kept", read_output()[0].payload);
}

// One row of the failure table. An empty message means that only the kind is compared.
struct FailureCase {
  const char* name;
  std::string input;  // file contents; empty string: no input file at all
  std::string filter;
  kit::Failure::Kind kind;
  std::string message;  // after the folder's path
};

TEST_F(PrepareCapture, FailuresNameTheFileWriteNothingAndLeaveNoTemporaryFile) {
  std::string corrupt =
      testing::pcap_file(LINKTYPE_ETHERNET, {{ethernet_udp(1, "a")}, {ethernet_udp(1, "b")}});
  // The offset passes the file header (24), the first record's header (16) and its 43-byte frame,
  // then the second record's two time fields (8). Byte 3 of the little-endian length is its
  // highest, so 43 becomes 0x7F00002B, over two billion.
  corrupt[24 + 16 + 43 + 8 + 3] = '\x7F';  // second record's caplen: far past any limit
  const FailureCase rows[] = {
      {"missing input", "", "", kit::Failure::Kind::Input,
       "in.pcap: No such file or directory (os error 2)"},
      {"empty input", "", "", kit::Failure::Kind::Input, "in.pcap: the file is empty"},
      {"no capture", "this is not a capture file", "", kit::Failure::Kind::Input,
       "in.pcap: is not a capture file: neither pcap nor pcapng"},
      {"unsupported link type", testing::pcap_file(105, {{ethernet_udp(1, "a")}}), "",
       kit::Failure::Kind::LinkType,
       "in.pcap: link type IEEE802_11 (802.11) is not supported; supported are EN10MB (Ethernet, "
       "with VLAN tags), LINUX_SLL and LINUX_SLL2 (Linux cooked), NULL and LOOP (BSD loopback), "
       "RAW, IPV4 and IPV6 (raw IP)"},
      {"bad filter", testing::pcap_file(LINKTYPE_ETHERNET, {{ethernet_udp(1, "a")}}), "udp prot 5",
       kit::Failure::Kind::Filter, ""},
      {"corrupt record", corrupt, "", kit::Failure::Kind::Input, ""},
  };
  for (const FailureCase& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the input of the row before, so that "missing input" finds none whatever its place in
    // the table.
    fs::remove(folder_.path() / "in.pcap");
    // The row's name decides whether a file is written, since "missing input" and "empty input"
    // both have empty contents. The latter gets a file of zero bytes and its own message.
    if (std::string(row.name) != "missing input") write("in.pcap", row.input);
    // Gives the failed run something it could spoil. The text must read back unchanged below.
    write("out.pcap", "previous output");
    auto summary = prepare(folder_.path() / "in.pcap", row.filter);
    ASSERT_FALSE(summary);
    EXPECT_EQ(row.kind, summary.error().kind());
    if (!row.message.empty()) {
      // Joining the message to the folder as if it were a file name puts the folder's path before
      // "in.pcap: ...", which is how the error shows the file.
      EXPECT_EQ((folder_.path() / row.message).string(), summary.error().display());
    }
    EXPECT_EQ("previous output", testing::read_file(out()));
    // The listing is compared whole, so a leftover temporary file of any name fails the row.
    // "in.pcap" goes in front to match the order of the listing.
    std::vector<std::string> expected = {"out.pcap"};
    if (std::string(row.name) != "missing input") expected.insert(expected.begin(), "in.pcap");
    EXPECT_EQ(expected, testing::folder_names(folder_.path()));
  }
}

TEST_F(PrepareCapture, RefusesToWriteOverItsInput) {
  const auto in = write("in.pcap", testing::pcap_file(LINKTYPE_ETHERNET, {{ethernet_udp(1, "a")}}));
  // Two names for one file, so comparing the paths as text would not find them equal.
  fs::create_hard_link(in, out());
  auto summary = prepare(in);
  ASSERT_FALSE(summary);
  EXPECT_EQ(kit::Failure::Kind::SameFile, summary.error().kind());
  EXPECT_EQ(out().string() + ": is the input file; choose another output",
            summary.error().display());
  EXPECT_EQ(fs::file_size(in), fs::file_size(out()));
}

TEST_F(PrepareCapture, ReplacesAnExistingOutputKeepingItsMode) {
  const auto in = write("in.pcap", testing::pcap_file(LINKTYPE_ETHERNET, {{ethernet_udp(1, "a")}}));
  write("out.pcap", "previous output");
  // Read and write for the owner alone, a mode that a newly created file would not usually get, so
  // finding it afterwards shows that it was taken from the old output.
  fs::permissions(out(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(prepare(in));
  const std::vector<Written> records = read_output();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("a", records[0].payload);
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
            fs::status(out()).permissions() & fs::perms::all);
}

TEST_F(PrepareCapture, OutputInAMissingFolderFails) {
  const auto in = write("in.pcap", testing::pcap_file(LINKTYPE_ETHERNET, {{ethernet_udp(1, "a")}}));
  auto summary =
      prepare_capture({in.string(), (folder_.path() / "no" / "out.pcap").string(), "", false});
  ASSERT_FALSE(summary);
  EXPECT_EQ(
      (folder_.path() / "no" / "out.pcap").string() + ": No such file or directory (os error 2)",
      summary.error().display());
}

}  // namespace
}  // namespace qps::prepare
