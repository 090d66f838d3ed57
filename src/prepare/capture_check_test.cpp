/*
 * Builds small captures in memory and compares what the check says of them, mostly as the full
 * text a user reads. The table in check_cases() covers check_record() one frame at a time; most
 * later tests write a file into a temporary folder, run check_capture() on it and render the
 * report with check_report_text(). Two tests fill in a CheckReport by hand, to reach wording and
 * counts without a capture. The expected texts fix the order of findings too: the whole file
 * first, then records as met, then the end of the file.
 */
#include "prepare/capture_check.hpp"

#include <gtest/gtest.h>

#include "prepare/prepare_texts.hpp"
#include "support/capture_writer.hpp"
#include "support/frame_builder.hpp"
#include "support/temp_dir.hpp"

namespace qps::prepare {
namespace {

using testing::Bytes;
using testing::text_of;

// 20 bytes of payload behind an 8-byte UDP header, 28 in all; the port 9763 comes back in the
// destination lines below.
const Bytes UDP = testing::udp(40000, 9763, testing::bytes_of("payload of the frame"));

struct CheckCase {
  const char* name;
  LinkType link;
  Bytes frame;
  std::optional<RecordProblem> expected;
};

std::vector<CheckCase> check_cases() {
  using namespace testing;
  const Bytes v4 = ipv4({}, UDP);
  Bytes padded = bsd_loopback(2, false, v4);
  // Six zero bytes that the IP length does not cover, so the payload still starts at byte 32 and
  // only Trailing is left to report.
  padded.resize(padded.size() + 6);
  // The second field is the shift, header bytes less 32: Ethernet 14 + 20 + 8 gives 10, cooked 16
  // + 20 + 8 gives 12, IPv6 4 + 40 + 8 gives 20, and 12 bytes of options 4 + 32 + 8 give 12. Raw
  // IPv4 has 28 and gives -4, while 4 bytes of options bring it to exactly 32, which passes
  // without any link header. The short frame is one byte under the minimum, and the large one
  // comes to 65500 + 8 + 20 = 65528 bytes.
  return {
      {"bsd loopback ipv4", LinkType::Null, bsd_loopback(2, false, v4), std::nullopt},
      {"raw ipv4 with 4 bytes of options", LinkType::Raw, ipv4({.option_bytes = 4}, UDP),
       std::nullopt},
      {"ethernet", LinkType::Ethernet, ethernet(0x0800, v4),
       RecordProblem{CheckProblem::LinkHeader, 10, 14}},
      {"cooked", LinkType::LinuxCooked, linux_cooked(0x0800, v4),
       RecordProblem{CheckProblem::LinkHeader, 12, 16}},
      {"raw ipv4", LinkType::Raw, v4, RecordProblem{CheckProblem::LinkHeader, -4, 0}},
      {"bsd loopback ipv6", LinkType::Null, bsd_loopback(30, false, ipv6({}, UDP)),
       RecordProblem{CheckProblem::Ipv6, 20}},
      {"bsd loopback ipv4 options", LinkType::Null,
       bsd_loopback(2, false, ipv4({.option_bytes = 12}, UDP)),
       RecordProblem{CheckProblem::Ipv4Options, 12}},
      {"padding", LinkType::Null, padded, RecordProblem{CheckProblem::Trailing, 0, 6}},
      {"short", LinkType::Raw, Bytes(31, std::byte{0x45}),
       RecordProblem{CheckProblem::ShortRecord}},
      {"over the record limit", LinkType::Raw, ipv4({}, udp(1, 2, Bytes(65500, std::byte{0}))),
       RecordProblem{CheckProblem::LargeRecord}},
      {"tcp", LinkType::Null,
       bsd_loopback(2, false, ipv4({.protocol = 6}, Bytes(40, std::byte{0}))),
       RecordProblem{CheckProblem::NotUdp}},
      {"fragment", LinkType::Null,
       bsd_loopback(2, false, ipv4({.more_fragments = true}, Bytes(32, std::byte{0}))),
       RecordProblem{CheckProblem::Fragment}},
  };
}

TEST(CaptureCheck, TellsWhyARecordWouldNotGiveItsPayload) {
  for (const CheckCase& row : check_cases()) {
    SCOPED_TRACE(row.name);
    const auto problem =
        check_record(row.link, row.frame, static_cast<std::uint32_t>(row.frame.size()));
    ASSERT_EQ(row.expected.has_value(), problem.has_value());
    if (row.expected) {
      EXPECT_EQ(*row.expected, *problem);
    }
  }
}

TEST(CaptureCheck, ReportsEachKindOfProblemWithItsCount) {
  const testing::TempDir folder;
  const Bytes frame = testing::ethernet(0x0800, testing::ipv4({}, UDP));
  // The ARP frame is 14 + 28 = 42 bytes, long enough to pass the length check and be found not UDP
  // by the decoder.
  std::string file = testing::pcap_file(
      1, {{frame}, {frame}, {testing::ethernet(0x0806, Bytes(28, std::byte{0}))}, {frame}});
  file.resize(file.size() - 10);  // the last record cut off
  auto report = check_capture(folder.write("in.pcap", file).string());
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->passed());
  // Three records and not four: the cut one is not handed out, so it adds neither to the count nor
  // to the 2 datagrams.
  EXPECT_EQ(
      "in.pcap: quarlo-packet-send would not send exactly the UDP payloads of its 3 records:\n"
      "  2 records: a 14-byte link header (EN10MB (Ethernet)), not 4 bytes; each datagram would "
      "start with 10 bytes of headers\n"
      "  1 record: not UDP (ARP, TCP, ICMP, ...); each would be sent as a datagram of its bytes "
      "after the 32nd\n"
      "  the last record: the file ends inside it; quarlo-packet-send skips it\n"
      "Its UDP datagrams go to:\n"
      "  198.18.0.2:9763: 2 datagrams\n"
      "Make one it replays exactly with: quarlo-capture-prepare -r in.pcap -w OUT\n",
      check_report_text("in.pcap", *report));
}

// The modified pcap format: another magic and 8 more bytes in every record
// header. libpcap reads it; the replay refuses it, so it cannot pass.
TEST(CaptureCheck, RefusesAModifiedPcapThatTheReplayCannotRead) {
  const testing::TempDir folder;
  std::string file =
      testing::pcap_file(0, {{testing::bsd_loopback(2, false, testing::ipv4({}, UDP))}});
  // Byte 40 is where the packet starts, after a 24-byte file header and a 16-byte record header.
  // The record has to pass on its own, so that only the format is left to object to.
  ASSERT_TRUE(check_record(
                  LinkType::Null,
                  std::span(reinterpret_cast<const std::byte*>(file.data()) + 40, file.size() - 40),
                  static_cast<std::uint32_t>(file.size() - 40)) == std::nullopt);
  // 0xA1B2CD34 with its lowest byte first.
  file.replace(0, 4, "\x34\xCD\xB2\xA1");
  // Goes between the 16-byte record header and the packet, which makes the header 24 bytes.
  file.insert(40, 8, '\0');
  auto report = check_capture(folder.write("in.pcap", file).string());
  ASSERT_TRUE(report);
  EXPECT_EQ(
      "in.pcap: quarlo-packet-send would not send exactly the UDP payloads of its 1 record:\n"
      "  the whole file: a variant of pcap, which quarlo-packet-send refuses: it reads only the "
      "standard magic numbers\n"
      "Its UDP datagrams go to:\n"
      "  198.18.0.2:9763: 1 datagram\n"
      "Make one it replays exactly with: quarlo-capture-prepare -r in.pcap -w OUT\n",
      check_report_text("in.pcap", *report));
}

// Each interface's link header is told by its own link type; the file is
// counted as one.
TEST(CaptureCheck, NamesTheLinkTypeOfEachInterface) {
  const testing::TempDir folder;
  const Bytes v4 = testing::ipv4({}, UDP);
  // Interfaces are numbered in the order written, so packets 1 and 3 are Ethernet (link type 1)
  // and packet 2 is raw IP (link type 101).
  const std::string file = testing::PcapngWriter()
                               .interface(1)
                               .interface(101)
                               .enhanced_packet(0, 1, text_of(testing::ethernet(0x0800, v4)))
                               .enhanced_packet(1, 2, text_of(v4))
                               .enhanced_packet(0, 3, text_of(testing::ethernet(0x0800, v4)))
                               .bytes();
  auto report = check_capture(folder.write("in.pcapng", file).string());
  ASSERT_TRUE(report) << report.error().display();
  // The two Ethernet records are merged although the raw one stands between them. Ethernet's 42
  // bytes of headers give a shift of 10 and raw IPv4's 28 give -4, hence headers sent in one line
  // and payload lost in the other.
  EXPECT_EQ(
      "in.pcapng: quarlo-packet-send would not send exactly the UDP payloads of its 3 records:\n"
      "  the whole file: pcapng, which quarlo-packet-send refuses: it reads classic pcap only\n"
      "  2 records: a 14-byte link header (EN10MB (Ethernet)), not 4 bytes; each datagram would "
      "start with 10 bytes of headers\n"
      "  1 record: a 0-byte link header (RAW (Raw IP)), not 4 bytes; each datagram would lose the "
      "first 4 bytes of its payload\n"
      "Its UDP datagrams go to:\n"
      "  198.18.0.2:9763: 3 datagrams\n"
      "Make one it replays exactly with: quarlo-capture-prepare -r in.pcapng -w OUT\n",
      check_report_text("in.pcapng", *report));
}

TEST(CaptureCheck, SaysWhenRecordsAreLongerThanTheSnapLength) {
  const testing::TempDir folder;
  // 52 bytes: 4 of loopback header, 20 of IPv4 and the 28 of UDP.
  const Bytes frame = testing::bsd_loopback(2, false, testing::ipv4({}, UDP));
  testing::CaptureHeader header;
  header.linktype = 0;
  // Lets the 32 bytes of headers and 8 of payload through, so the first record reads as cut and
  // not as malformed.
  header.snaplen = 40;
  // The second record holds only 36 of the 52 bytes. It is under the snap length, so the shortage
  // is put down to the packet's own headers.
  const std::string file = testing::CaptureWriter({}, header)
                               .record(1, 0, text_of(frame))
                               .record(2, 0, text_of(Bytes(frame.begin(), frame.begin() + 36)))
                               .bytes();
  auto report = check_capture(folder.write("in.pcap", file).string());
  ASSERT_TRUE(report) << report.error().display();
  // The first record accounts for two findings, as the snap length is noted apart, after the last
  // record is read. Neither record decodes to a whole datagram, so there is no list of
  // destinations.
  EXPECT_EQ(
      "in.pcap: quarlo-packet-send would not send exactly the UDP payloads of its 2 records:\n"
      "  1 record: cut by the snap length; their datagrams would be sent incomplete\n"
      "  1 record: malformed IP or UDP headers; each would be sent as a datagram of its bytes "
      "after the 32nd\n"
      "  1 record: longer than the file's snap length (40 bytes); read only up to it, as capture "
      "tools read them\n"
      "Make one it replays exactly with: quarlo-capture-prepare -r in.pcap -w OUT\n",
      check_report_text("in.pcap", *report));
}

// Standard input is named as such, and the command to run again takes
// "-", as it did; a name a shell would split is quoted.
TEST(CaptureCheck, SuggestsACommandThatRunsAsTyped) {
  CheckReport report;
  report.records = 1;
  report.findings.push_back(CheckFinding{RecordProblem{CheckProblem::NotUdp}, 0, 1});
  const std::string problem =
      ": quarlo-packet-send would not send exactly the UDP payloads of its 1 record:\n"
      "  1 record: not UDP (ARP, TCP, ICMP, ...); each would be sent as a datagram of its bytes "
      "after the 32nd\n"
      "Make one it replays exactly with: quarlo-capture-prepare -r ";
  EXPECT_EQ("standard input" + problem + "- -w OUT\n", check_report_text("-", report));
  // Inside single quotes a shell takes nothing as special, so the apostrophe is written by closing
  // the quotes, adding an escaped one and opening them again.
  EXPECT_EQ("my show's.pcap" + problem + "'my show'\\''s.pcap' -w OUT\n",
            check_report_text("my show's.pcap", report));
}

// What the reader skipped or stopped at is said, as what it read is.
TEST(CaptureCheck, SaysWhatOfAPcapngFileWasNotRead) {
  const testing::TempDir folder;
  const Bytes frame = testing::bsd_loopback(2, false, testing::ipv4({}, UDP));
  // The second section, version 2.0, brings its own interface and packet, and neither counts: the
  // report has 1 record and 1 datagram. The 100 zero bytes stand where the next block would start.
  const std::string file = testing::PcapngWriter()
                               .interface(0)
                               .enhanced_packet(0, 1, text_of(frame))
                               .section(std::endian::little, 2, 0)
                               .interface(0)
                               .enhanced_packet(0, 2, text_of(frame))
                               .raw(std::string(100, '\0'))
                               .bytes();
  auto report = check_capture(folder.write("in.pcapng", file).string());
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(
      "in.pcapng: quarlo-packet-send would not send exactly the UDP payloads of its 1 record:\n"
      "  the whole file: pcapng, which quarlo-packet-send refuses: it reads classic pcap only\n"
      "  1 section: pcapng format version 2.0, which is not read; skipped with its packets\n"
      "  the end of the file: 100 zero bytes where a block should start, as a file cut off while "
      "it was written has; read up to them\n"
      "Its UDP datagrams go to:\n"
      "  198.18.0.2:9763: 1 datagram\n"
      "Make one it replays exactly with: quarlo-capture-prepare -r in.pcapng -w OUT\n",
      check_report_text("in.pcapng", *report));
}

// How a file cut off or left with zeros ends is said as the summary says it.
TEST(CaptureCheck, SaysHowAPcapngFileEnds) {
  const testing::TempDir folder;
  const Bytes frame = testing::bsd_loopback(2, false, testing::ipv4({}, UDP));
  // A complete file with one packet; every case appends a tail to it, so 1 record and 1 datagram
  // stay the same throughout.
  const std::string file =
      testing::PcapngWriter().interface(0).enhanced_packet(0, 1, text_of(frame)).bytes();
  // A writer with no blocks added gives just the section header, so cutting off that length leaves
  // the interface block alone.
  const std::string interface =
      testing::PcapngWriter().interface(0).bytes().substr(testing::PcapngWriter().bytes().size());
  const std::string packet = file.substr(testing::PcapngWriter().interface(0).bytes().size());
  struct Case {
    const char* name;
    std::string tail;
    const char* line;
  };
  // Taking 4 bytes off a block removes the repeated length that ends it. The first row's trailing
  // text is 8 bytes long, as its line says.
  const Case cases[] = {
      {"zeros, then other bytes", std::string(100, '\0') + "garbage!",
       "  the end of the file: 100 zero bytes where a block should start, then 8 bytes in which "
       "no block starts, as a file whose last writes were lost has; read up to them\n"},
      {"cut off inside an interface", interface.substr(0, interface.size() - 4),
       "  the end of the file: cut off inside an interface description block while it was "
       "written; read up to it\n"},
      {"cut off inside a packet", packet.substr(0, packet.size() - 4),
       "  the last record: the file ends inside it; quarlo-packet-send skips it\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto report = check_capture(folder.write("in.pcapng", file + row.tail).string());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(
        "in.pcapng: quarlo-packet-send would not send exactly the UDP payloads of its 1 record:\n"
        "  the whole file: pcapng, which quarlo-packet-send refuses: it reads classic pcap only\n" +
            std::string(row.line) +
            "Its UDP datagrams go to:\n"
            "  198.18.0.2:9763: 1 datagram\n"
            "Make one it replays exactly with: quarlo-capture-prepare -r in.pcapng -w OUT\n",
        check_report_text("in.pcapng", *report));
  }
}

// Times past the last nanosecond 64 bits count (in 2262) keep their span.
TEST(CaptureCheck, TellsTheSpanOfTimesPast2262) {
  const testing::TempDir folder;
  const Bytes frame = testing::bsd_loopback(2, false, testing::ipv4({}, UDP));
  // The times are in whole seconds here: 10'000'000'000 s lies past the roughly 9.22 billion
  // seconds that signed 64-bit nanoseconds reach, and the two times are 3 s apart.
  const std::string file = testing::PcapngWriter()
                               .interface(0, 0, 0)
                               .enhanced_packet(0, 10'000'000'000, text_of(frame))
                               .enhanced_packet(0, 10'000'000'003, text_of(frame))
                               .bytes();
  auto report = check_capture(folder.write("in.pcapng", file).string());
  ASSERT_TRUE(report) << report.error().display();
  // 3 / 0.51 would give 5.88, so the 5.86 shows that the factor is worked out from the pass time
  // before rounding.
  EXPECT_EQ(
      "in.pcapng: recorded over 3.00 s; one replay pass takes 0.51 s: 5.86\u00d7 as fast as "
      "recorded\n",
      output::timing_line("in.pcapng", report->recorded));
}

// A capture of one show sent twice (to the host and on to a second one)
// lists both, and the suggestion keeps the larger alone.
TEST(CaptureCheck, ListsTheUdpDestinationsAndSuggestsAFilterForTheLargest) {
  const testing::TempDir folder;
  const auto to = [](const std::string& host, std::uint16_t port) {
    testing::Ipv4 header;
    header.destination = host;
    return testing::ethernet(0x0800, testing::ipv4(header, testing::udp(5000, port, {})));
  };
  testing::Ipv6 v6;
  v6.destination = "2001:db8::5";
  // 14 + 40 + 8 = 62 bytes of headers, a shift of 30, so this record gets a link header finding of
  // its own.
  const Bytes to_v6 = testing::ethernet(0x86DD, testing::ipv6(v6, testing::udp(5000, 9763, {})));
  std::vector<testing::CapturedFrame> records;
  records.reserve(8);
  for (int i = 0; i < 3; ++i) records.push_back({to("198.18.0.5", 9763)});
  for (int i = 0; i < 2; ++i) records.push_back({to("198.18.0.9", 9763)});
  // The same host on another port is a destination of its own, which is why the suggested filter
  // names the port too.
  records.push_back({to("198.18.0.5", 9764)});
  records.push_back({to_v6});
  records.push_back({testing::ethernet(0x0806, Bytes(28, std::byte{0}))});
  auto report = check_capture(folder.write("in.pcap", testing::pcap_file(1, records)).string());
  ASSERT_TRUE(report) << report.error().display();
  // The last two destinations tie at 1 datagram and the IPv4 one comes first. The ARP record
  // counts among the 8 records but has no destination, so the list adds up to 3 + 2 + 1 + 1 = 7.
  EXPECT_EQ(
      "in.pcap: quarlo-packet-send would not send exactly the UDP payloads of its 8 records:\n"
      "  6 records: a 14-byte link header (EN10MB (Ethernet)), not 4 bytes; each datagram would "
      "start with 10 bytes of headers\n"
      "  1 record: a 14-byte link header (EN10MB (Ethernet)), not 4 bytes; each datagram would "
      "start with 30 bytes of headers\n"
      "  1 record: not UDP (ARP, TCP, ICMP, ...); each would be sent as a datagram of its bytes "
      "after the 32nd\n"
      "Its UDP datagrams go to:\n"
      "  198.18.0.5:9763: 3 datagrams\n"
      "  198.18.0.9:9763: 2 datagrams\n"
      "  198.18.0.5:9764: 1 datagram\n"
      "  [2001:db8::5]:9763: 1 datagram\n"
      "Make one it replays exactly with: quarlo-capture-prepare -r in.pcap -w OUT "
      "'udp and dst host 198.18.0.5 and dst port 9763'\n",
      check_report_text("in.pcap", *report));
}

// Past a handful, the rest are summed up; past what the check tells apart,
// even how many is not known.
TEST(CaptureCheck, ListsAHandfulOfDestinationsAndSumsUpTheRest) {
  CheckReport report;
  report.records = 30;
  report.findings.push_back(CheckFinding{RecordProblem{CheckProblem::Ipv6, 8}, 0, 30});
  const auto destination = [](std::uint8_t last, std::uint64_t datagrams) {
    UdpDestination to;
    to.address = {10, 0, 0, last};
    to.port = 9763;
    to.datagrams = datagrams;
    return to;
  };
  // Seven destinations with 9 down to 3 datagrams; the first five are listed, and the last two
  // make up 4 + 3 = 7.
  for (std::uint8_t i = 1; i <= 7; ++i) report.destinations.push_back(destination(i, 10 - i));
  const std::string listed =
      "Its UDP datagrams go to:\n"
      "  10.0.0.1:9763: 9 datagrams\n"
      "  10.0.0.2:9763: 8 datagrams\n"
      "  10.0.0.3:9763: 7 datagrams\n"
      "  10.0.0.4:9763: 6 datagrams\n"
      "  10.0.0.5:9763: 5 datagrams\n";
  const std::string suggestion =
      "Make one it replays exactly with: quarlo-capture-prepare -r in.pcap -w OUT "
      "'udp and dst host 10.0.0.1 and dst port 9763'\n";
  const std::string text = check_report_text("in.pcap", report);
  EXPECT_NE(std::string::npos,
            text.find(listed + "  2 more destinations: 7 datagrams\n" + suggestion))
      << text;
  // These 4 datagrams have no known destinations, so the line gives 7 + 4 = 11 datagrams and no
  // number of destinations.
  report.other_destinations = 4;
  const std::string beyond = check_report_text("in.pcap", report);
  EXPECT_NE(std::string::npos,
            beyond.find(listed + "  more destinations: 11 datagrams\n" + suggestion))
      << beyond;
  // One destination alone needs no filter.
  report.destinations.resize(1);
  report.other_destinations = 0;
  const std::string one = check_report_text("in.pcap", report);
  EXPECT_NE(std::string::npos,
            one.find("  10.0.0.1:9763: 9 datagrams\nMake one it replays exactly with: "
                     "quarlo-capture-prepare -r in.pcap -w OUT\n"))
      << one;
}

}  // namespace
}  // namespace qps::prepare
