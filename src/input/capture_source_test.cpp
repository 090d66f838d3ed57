#include "input/capture_source.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/interruption.hpp"
#include "format/byte_order.hpp"
#include "format/capture_format.hpp"
#include "format/link_type.hpp"
#include "input/classic_input.hpp"
#include "input/input_stream.hpp"
#include "input/pcapng_input.hpp"
#include "input/read_error.hpp"
#include "support/capture_writer.hpp"
#include "support/temp_dir.hpp"

namespace qps::input {
namespace {

using testing::CaptureHeader;
using testing::CaptureWriter;
using testing::PcapngWriter;

constexpr std::uint16_t ETHERNET = 1;
constexpr std::uint16_t RAW = 101;
constexpr std::uint16_t NULL_LOOPBACK = 0;
constexpr std::uint16_t COOKED2 = 276;

// "EN10MB 1700000000.5 3/60 abc": link, time, captured and original
// length, data.
std::string describe(const CaptureRecord& record) {
  const auto name = link_type_name(linktype_value(record.link));
  return std::string(name ? name->name : "?") + " " + std::to_string(record.time.seconds) + "." +
         std::to_string(record.time.fraction) + " " + std::to_string(record.data.size()) + "/" +
         std::to_string(record.original_length) + " " +
         std::string(reinterpret_cast<const char*>(record.data.data()), record.data.size());
}

// Every record, then how the input ended: "end", "cut off", or the error.
std::vector<std::string> read_all(CaptureSource& source) {
  std::vector<std::string> seen;
  for (;;) {
    auto next = source.next();
    if (!next) {
      seen.push_back(next.error().display());
      return seen;
    }
    if (!*next) {
      seen.emplace_back(source.cut_off() ? "cut off" : "end");
      return seen;
    }
    seen.push_back(describe(**next));
  }
}

class Source : public ::testing::Test {
 protected:
  // The records of a file holding `bytes`, or why it was refused. The same
  // bytes read from memory, as the fuzzer reads them, must give the same.
  std::vector<std::string> read(const std::string& bytes) {
    auto seen = read_file(bytes);
    EXPECT_EQ(read_memory(bytes), seen) << "read from memory";
    return seen;
  }
  std::vector<std::string> read_file(const std::string& bytes) {
    auto source = CaptureSource::open(folder_.write("in", bytes).string());
    if (!source) return {source.error().display()};
    return read_all(*source);
  }
  std::vector<std::string> read_memory(const std::string& bytes) {
    const std::span<const std::byte> memory(reinterpret_cast<const std::byte*>(bytes.data()),
                                            bytes.size());
    auto source = CaptureSource::open_memory(memory, path());
    if (!source) return {source.error().display()};
    auto seen = read_all(*source);
    EXPECT_EQ(source->bytes_read(), bytes.size());
    return seen;
  }
  std::string refusal(const std::string& bytes) {
    auto source = CaptureSource::open(folder_.write("in", bytes).string());
    return source ? "opened" : source.error().display();
  }
  std::string path() const { return (folder_.path() / "in").string(); }

  testing::TempDir folder_;
};

CaptureHeader header_with(std::uint32_t linktype, std::uint16_t major = 2,
                          std::uint16_t minor = 4) {
  CaptureHeader header;
  header.linktype = linktype;
  header.version_major = major;
  header.version_minor = minor;
  return header;
}

// `bytes` with those at `at` replaced.
std::string changed(std::string bytes, std::size_t at, std::string_view with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

std::string classic(const CaptureHeader& header, const std::string& data = "frame") {
  return CaptureWriter({}, header).record(1700000000, 5, data).bytes();
}

TEST_F(Source, HeadersItCannotReadAreRefusedInItsOwnWords) {
  const std::string good = classic(header_with(ETHERNET));
  struct Case {
    const char* name;
    std::string bytes;
    const char* cause;
  };
  const Case cases[] = {
      {"empty", "", "the file is empty"},
      {"two bytes", good.substr(0, 2), "holds only 2 bytes, too few for any capture file"},
      {"cut off header", good.substr(0, 10),
       "ends after 10 bytes, inside its 24-byte pcap file header"},
      {"no capture", "GIF89a and more", "is not a capture file: neither pcap nor pcapng"},
      {"version 1.4", classic(header_with(ETHERNET, 1, 4)),
       "pcap format version 1.4 is not supported; supported are versions 2.0 to 2.4"},
      {"version 2.5", classic(header_with(ETHERNET, 2, 5)),
       "pcap format version 2.5 is not supported; supported are versions 2.0 to 2.4"},
      {"reserved bits", classic(header_with(0x00300000)),
       "the file header is damaged: its link-type field has reserved bits set (0x00300000)"},
      {"reserved flag", classic(header_with(0x08000001)),
       "the file header is damaged: its link-type field has reserved bits set (0x08000000)"},
      {"unnamed link type", classic(header_with(149)),
       "link type 149 (unknown) is not supported; supported are EN10MB (Ethernet, with VLAN "
       "tags), LINUX_SLL and LINUX_SLL2 (Linux cooked), NULL and LOOP (BSD loopback), RAW, IPV4 "
       "and IPV6 (raw IP)"},
      {"gzip", std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10),
       "looks compressed (gzip), not a capture file: decompress it first"},
      {"xz",
       std::string("\xFD"
                   "7zXZ\0\0\x04",
                   8),
       "looks compressed (xz), not a capture file: decompress it first"},
      {"pcapng cut off inside its section header", PcapngWriter().bytes().substr(0, 20),
       "ends after 20 bytes, inside its section header block"},
      {"pcapng byte-order magic", changed(PcapngWriter().bytes(), 8, "ABCD"),
       "section header block at byte 0 is damaged: its byte-order magic is missing"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(path() + ": " + row.cause, refusal(row.bytes));
  }
}

// A section header of 32 bytes whose one option claims 8 bytes it has not,
// then an interface.
std::string section_with_option_past_its_end() {
  const std::string plain = PcapngWriter().interface(ETHERNET).bytes();
  const std::string_view length("\x20\0\0\0", 4);
  return plain.substr(0, 4) + std::string(length) + plain.substr(8, 16) +
         std::string("\x01\0\x08\0", 4) + std::string(length) + plain.substr(28);
}

TEST_F(Source, DamageFurtherOnIsToldWhereItIs) {
  const std::string frame = "frame";
  const std::string first = "EN10MB 1700000000.5 5/5 frame";
  const std::string shb_idb = PcapngWriter().interface(ETHERNET).bytes();
  const std::size_t at = shb_idb.size();  // where the block after the interface starts
  const std::string epb = PcapngWriter().enhanced_packet(0, 0, frame).bytes().substr(28);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> seen;
  };
  CaptureWriter huge({}, header_with(ETHERNET));
  huge.record(1700000000, 5, frame).record_header(1, 0, 300000, 300000);
  const std::string cut_short_block =
      changed(shb_idb + epb, at + 4, std::string_view("\x0D\0\0\0", 4));
  const std::string trailer =
      changed(shb_idb + epb, at + epb.size() - 4, std::string_view("\x30\0\0\0", 4));
  const std::string overstated = changed(shb_idb + epb, at + 20, std::string_view("\x64\0\0\0", 4));
  std::string too_large = shb_idb;
  too_large += PcapngWriter().enhanced_packet(0, 0, std::string(MAX_PEEK, 'x')).bytes().substr(28);
  const auto in_at = [this](std::size_t byte, const std::string& what) {
    return path() + ": " + what + " at byte " + std::to_string(byte);
  };
  const Case cases[] = {
      {"classic record claiming too much",
       huge.bytes(),
       {first, path() + ": record 2, at byte 45, is damaged: it claims 300000 captured bytes, "
                        "more than any capture holds (262144)"}},
      {"block length not a multiple of 4",
       cut_short_block,
       {in_at(at, "packet block") +
        " is damaged: its length, 13, cannot be that of a whole block of its kind"}},
      {"block lengths that differ",
       trailer,
       {in_at(at, "packet block") +
        " is damaged: its length at its end, 48, differs from the one at its start, 40"}},
      {"packet claiming more than it holds",
       overstated,
       {in_at(at, "packet block") +
        " is damaged: it claims 100 captured bytes, more than it holds (8)"}},
      {"packet of an interface never described",
       PcapngWriter().interface(ETHERNET).enhanced_packet(1, 0, frame).bytes(),
       {in_at(at, "packet block") + " belongs to interface 1, which its section does not "
                                    "describe"}},
      {"packet of an interface of an earlier section",
       PcapngWriter().interface(ETHERNET).section(std::endian::little).simple_packet(frame).bytes(),
       {in_at(at + 28, "packet block") + " belongs to interface 0, which its section does not "
                                         "describe"}},
      {"block too large to read",
       too_large,
       {path() + ": packet block at byte " + std::to_string(at) +
        " is too large to read: 524320 bytes, more than 524288"}},
      {"interface options past its end",
       PcapngWriter()
           .interface(ETHERNET)
           .block(1, std::string("\x01\0\0\0\0\0\0\0\x09\0\x08\0", 12))
           .bytes(),
       {in_at(at, "interface description block") + " is damaged: its options run past its end"}},
      {"interface time resolution of two bytes",
       PcapngWriter()
           .interface(ETHERNET)
           .block(1, std::string("\x01\0\0\0\0\0\0\0\x09\0\x02\0\x06\0\0\0", 16))
           .bytes(),
       {in_at(at, "interface description block") +
        " is damaged: its time resolution is not one single byte"}},
      {"interface time offset of four bytes",
       PcapngWriter()
           .interface(ETHERNET)
           .block(1, std::string("\x01\0\0\0\0\0\0\0\x0E\0\x04\0\x06\0\0\0", 16))
           .bytes(),
       {in_at(at, "interface description block") +
        " is damaged: its time offset is not one single 8-byte number"}},
      {"packet of a later interface of 802.11",
       PcapngWriter()
           .interface(ETHERNET)
           .enhanced_packet(0, 5, frame)
           .interface(105)
           .enhanced_packet(0, 6, frame)
           .enhanced_packet(1, 7, frame)
           .bytes(),
       {"EN10MB 0.5000 5/5 frame", "EN10MB 0.6000 5/5 frame",
        path() + ": interface 1 (at byte 88): link type IEEE802_11 (802.11) is not supported; "
                 "supported are EN10MB (Ethernet, with VLAN tags), LINUX_SLL and LINUX_SLL2 "
                 "(Linux cooked), NULL and LOOP (BSD loopback), RAW, IPV4 and IPV6 (raw IP)"}},
      {"interface time resolution given twice",
       PcapngWriter()
           .interface(ETHERNET)
           .block(1,
                  std::string("\x01\0\0\0\0\0\0\0\x09\0\x01\0\x06\0\0\0\x09\0\x01\0\x09\0\0\0", 24))
           .bytes(),
       {in_at(at, "interface description block") +
        " is damaged: it gives its time resolution twice"}},
      {"interface time offset given twice",
       PcapngWriter()
           .interface(ETHERNET)
           .block(1, std::string("\x01\0\0\0\0\0\0\0\x0E\0\x08\0\0\0\0\0\0\0\0\0"
                                 "\x0E\0\x08\0\0\0\0\0\0\0\0\0",
                                 32))
           .bytes(),
       {in_at(at, "interface description block") + " is damaged: it gives its time offset twice"}},
      // The same fault as in an interface description, told the same way.
      {"packet options past its end",
       shb_idb +
           changed(PcapngWriter()
                       .enhanced_packet(
                           0, 0, frame + std::string(3, '\0') + std::string("\x01\0\x10\0abcd", 8))
                       .bytes()
                       .substr(28),
                   20, std::string_view("\x05\0\0\0", 4)),
       {in_at(at, "packet block") + " is damaged: its options run past its end"}},
      {"section header options past its end",
       section_with_option_past_its_end(),
       {path() + ": section header block at byte 0 is damaged: its options run past its end"}},
      // Its packet length, up to the snap length, is what the block holds.
      {"simple packet block shorter than its packet",
       PcapngWriter().interface(ETHERNET).simple_packet(frame, 60).bytes(),
       {in_at(at, "packet block") +
        " is damaged: it claims 60 captured bytes (its packet's length, up to its interface's "
        "snap length), more than it holds (8)"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.seen, read(row.bytes));
  }
}

// The first error of the reader the source would pick for `bytes`, read
// from memory; none when the input reads to its end.
std::optional<ReadError> first_error(const std::string& bytes) {
  InputStream stream(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
  const auto read_to_end = [&stream](auto input) -> std::optional<ReadError> {
    if (!input) return std::move(input).error();
    for (;;) {
      auto next = input->next(stream);
      if (!next) return std::move(next).error();
      if (!*next) return std::nullopt;
    }
  };
  if (bytes.size() >= MAGIC_LEN &&
      load_le<std::uint32_t>(stream.peek(MAGIC_LEN)->data()) == PCAPNG_SECTION_HEADER) {
    return read_to_end(PcapngInput::open(stream));
  }
  return read_to_end(ClassicInput::open(stream));
}

// The readers say what is wrong and no more: naming the input is the
// source's part, done once (the tests above show the whole lines).
TEST(Readers, GiveTheCauseWithoutTheInputsName) {
  CaptureWriter huge({}, header_with(ETHERNET));
  huge.record_header(1, 0, 300000, 300000);
  struct Case {
    const char* name;
    std::string bytes;
    ReadError::Kind kind;
    const char* cause;  // how it starts
  };
  const Case cases[] = {
      {"no capture", "GIF89a and more", ReadError::Kind::Input,
       "is not a capture file: neither pcap nor pcapng"},
      {"classic link type", classic(header_with(149)), ReadError::Kind::LinkType,
       "link type 149 (unknown) is not supported"},
      {"classic record", huge.bytes(), ReadError::Kind::Input,
       "record 1, at byte 24, is damaged: it claims 300000 captured bytes"},
      {"pcapng byte-order magic", changed(PcapngWriter().bytes(), 8, "ABCD"),
       ReadError::Kind::Input,
       "section header block at byte 0 is damaged: its byte-order magic is missing"},
      {"pcapng interface link type",
       PcapngWriter().interface(105).enhanced_packet(0, 0, "frame").bytes(),
       ReadError::Kind::LinkType, "interface 0 (at byte 28): link type IEEE802_11 (802.11)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::optional<ReadError> error = first_error(row.bytes);
    ASSERT_TRUE(error);
    EXPECT_EQ(row.kind, error->kind());
    EXPECT_EQ(row.cause, error->cause().substr(0, std::string_view(row.cause).size()));
  }
}

// The frame check sequence bits of the link-type field are no damage: the
// decoder leaves the sequence out of every payload.
TEST_F(Source, FrameCheckSequenceBitsLeaveTheLinkType) {
  EXPECT_EQ((std::vector<std::string>{"EN10MB 1700000000.5 9/9 framefcs!", "end"}),
            read(classic(header_with(0x24000000 | ETHERNET), "framefcs!")));
}

// Versions before 2.3 stored the captured length after the original one;
// 2.3 either way round, the captured length being the smaller.
TEST_F(Source, EarlyVersionsHaveTheirLengthsTheOtherWayRound) {
  struct Case {
    std::uint16_t minor;
    std::uint32_t first, second;  // the record header's two length fields
    const char* seen;
  };
  const Case cases[] = {
      {2, 60, 3, "EN10MB 1.0 3/60 abc"},
      {3, 60, 3, "EN10MB 1.0 3/60 abc"},
      {3, 3, 60, "EN10MB 1.0 3/60 abc"},
      {4, 3, 60, "EN10MB 1.0 3/60 abc"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.minor);
    CaptureWriter writer({}, header_with(ETHERNET, 2, row.minor));
    writer.record_header(1, 0, row.first, row.second).raw("abc");
    EXPECT_EQ((std::vector<std::string>{row.seen, "end"}), read(writer.bytes()));
  }
}

TEST_F(Source, ModifiedFormatHasLongerRecordHeaders) {
  std::string file = CaptureWriter({}, header_with(RAW)).record(7, 8, "ip").bytes();
  file.replace(0, 4, "\x34\xCD\xB2\xA1");
  file.insert(24 + 16, 8, '\0');
  auto source = CaptureSource::open(folder_.write("in", file).string());
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_TRUE(source->is_modified_pcap());
  EXPECT_EQ(Precision::Microseconds, source->precision());
  EXPECT_EQ((std::vector<std::string>{"RAW 7.8 2/2 ip", "end"}), read_all(*source));
}

// As capture tools read them: up to the snap length, the rest skipped.
TEST_F(Source, RecordsLongerThanTheSnapLengthAreReadUpToIt) {
  CaptureHeader header = header_with(ETHERNET);
  header.snaplen = 4;
  const std::string file =
      CaptureWriter({}, header).record(1, 0, "longer").record(2, 0, "abc").bytes();
  auto source = CaptureSource::open(folder_.write("in", file).string());
  ASSERT_TRUE(source);
  EXPECT_EQ((std::vector<std::string>{"EN10MB 1.0 4/6 long", "EN10MB 2.0 3/3 abc", "end"}),
            read_all(*source));
  EXPECT_EQ(1u, source->over_snap_length().records);
  EXPECT_EQ(4u, source->over_snap_length().snap_length);

  const std::string pcapng = PcapngWriter()
                                 .interface(ETHERNET, 4)
                                 .enhanced_packet(0, 0, "longer")
                                 .simple_packet("longer")
                                 .bytes();
  auto interfaces = CaptureSource::open(folder_.write("in", pcapng).string());
  ASSERT_TRUE(interfaces);
  EXPECT_EQ((std::vector<std::string>{"EN10MB 0.0 4/6 long", "EN10MB 0.0 4/6 long", "end"}),
            read_all(*interfaces));
  // A simple packet block holds no more than the snap length by design.
  EXPECT_EQ(1u, interfaces->over_snap_length().records);
  EXPECT_EQ(0u, interfaces->over_snap_length().snap_length);
}

// Sections in either byte order, each with interfaces of their own link
// type and clock; packets in every kind of packet block, other blocks
// skipped; all in file order.
std::string several_sections() {
  return PcapngWriter()
      .interface(ETHERNET)
      .interface(RAW, 0, 9, 100)
      .block(4, "name resolution")
      .enhanced_packet(1, 2'500'000'000, "raw")
      .enhanced_packet(0, 1'700'000'000'000'001, "eth")
      .interface(NULL_LOOPBACK, 0, 0x80 | 10)
      .block(0x40000BAD, "custom")
      .enhanced_packet(2, 1536, "null", 60)
      .simple_packet("simple")
      .obsolete_packet(1, 7, "old")
      .section(std::endian::big)
      .interface(COOKED2, 0, 3)
      .block(0x12345678, "unknown")
      .enhanced_packet(0, 4005, "sll2")
      .bytes();
}
const std::vector<std::string> SEVERAL_SECTIONS_SEEN = {
    "RAW 102.500000000 3/3 raw",
    "EN10MB 1700000000.1000 3/3 eth",
    "NULL 1.500000000 4/60 null",
    "EN10MB 1.500000000 6/6 simple",
    "RAW 100.7 3/3 old",
    "LINUX_SLL2 4.5000000 4/4 sll2",
    "end",
};

TEST_F(Source, PcapngInterfacesKeepTheirOwnLinkTypesAndClocks) {
  auto source = CaptureSource::open(folder_.write("in", several_sections()).string());
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_TRUE(source->is_pcapng());
  EXPECT_EQ(Precision::Nanoseconds, source->precision());
  EXPECT_EQ(LinkType::Ethernet, source->first_link());
  EXPECT_EQ(SEVERAL_SECTIONS_SEEN, read_all(*source));
}

// A capture tool killed while it wrote: everything before the block it
// was writing is kept.
TEST_F(Source, CutOffInsideAnyPartOfTheLastBlockEndsThere) {
  const std::string whole = PcapngWriter()
                                .interface(ETHERNET)
                                .enhanced_packet(0, 0, "one")
                                .block(5, "statistics")
                                .enhanced_packet(0, 0, "two")
                                .bytes();
  const std::size_t last = whole.size() - 36;
  for (std::size_t keep = last + 1; keep < whole.size(); ++keep) {
    SCOPED_TRACE(keep);
    EXPECT_EQ((std::vector<std::string>{"EN10MB 0.0 3/3 one", "cut off"}),
              read(whole.substr(0, keep)));
  }
  const std::size_t statistics = last - 24;
  EXPECT_EQ((std::vector<std::string>{"EN10MB 0.0 3/3 one", "cut off"}),
            read(whole.substr(0, statistics + 13)));
}

// What a child reading a pipe through a source reports, a line each:
// "reading" before every call that may block, then the record read, "end",
// or the failure ("interrupted 2 interrupted: SIGINT").
[[noreturn]] void read_in_child(int data, int report) {
  const auto say = [report](const std::string& line) {
    if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
  };
  const auto failed = [&say](const kit::Failure& failure) {
    say(std::string(failure.kind() == kit::Failure::Kind::Interrupted ? "interrupted " : "other ") +
        std::to_string(failure.signal()) + " " + failure.display() + "\n");
    _exit(0);
  };
  catch_interruptions();
  // A signal not caught to stop the program, without restarting calls.
  struct sigaction other {};
  other.sa_handler = [](int) {};
  sigemptyset(&other.sa_mask);
  ::sigaction(SIGUSR1, &other, nullptr);
  say("reading\n");
  auto source = CaptureSource::open_descriptor(data, "pipe");
  if (!source) failed(source.error());
  for (;;) {
    say("reading\n");
    auto next = source->next();
    if (!next) failed(next.error());
    if (!*next) break;
    say("record " +
        std::string(reinterpret_cast<const char*>((*next)->data.data()), (*next)->data.size()) +
        "\n");
  }
  say("end\n");
  _exit(0);
}

// The state of process `pid` as /proc tells it ('S' while it sleeps in a
// call such as read(), 'Z' once it ended), or 0.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold anything: the state follows the last.
  const std::size_t name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '\0' : text[name_end + 2];
}

// A line the child reports; empty once it is gone.
std::string line_from(int report) {
  std::string line;
  char c = 0;
  while (::read(report, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Waits until the child sleeps in its read, then sends `signal`.
bool signal_when_blocked(pid_t pid, int signal) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (char state = process_state(pid); state != 'S'; state = process_state(pid)) {
    if (state == 'Z' || state == '\0' || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return ::kill(pid, signal) == 0;
}

// A signal that asks the program to stop ends a read the source is blocked
// in with an Interrupted failure, not an input error, whether it is opening
// the input or reading a record; a read that another signal interrupts is
// made again. Signals are caught for the whole process: a child reads.
TEST(SourceRead, AStopSignalEndsABlockedReadAsInterrupted) {
  const std::string file = CaptureWriter({}, header_with(ETHERNET)).record(1, 0, "frame").bytes();
  for (const bool opened : {false, true}) {
    SCOPED_TRACE(opened ? "reading a record" : "opening");
    int data[2];
    int report[2];
    ASSERT_EQ(0, ::pipe(data));
    ASSERT_EQ(0, ::pipe(report));
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      ::close(data[1]);
      ::close(report[0]);
      read_in_child(data[0], report[1]);
    }
    ::close(data[0]);
    ::close(report[1]);
    EXPECT_EQ("reading", line_from(report[0]));
    if (opened) {
      EXPECT_TRUE(signal_when_blocked(child, SIGUSR1));
      ASSERT_EQ(static_cast<ssize_t>(file.size()), ::write(data[1], file.data(), file.size()));
      EXPECT_EQ("reading", line_from(report[0]));
      EXPECT_EQ("record frame", line_from(report[0]));
      EXPECT_EQ("reading", line_from(report[0]));
    }
    // The signal is sent again while no answer comes (a few times): one
    // that came just before the read began would leave it waiting.
    std::string answer;
    for (int sent = 0; answer.empty() && sent < 10 && signal_when_blocked(child, SIGINT); ++sent) {
      pollfd ready{report[0], POLLIN, 0};
      if (::poll(&ready, 1, 1000) > 0) answer = line_from(report[0]);
    }
    EXPECT_EQ("interrupted " + std::to_string(SIGINT) + " interrupted: SIGINT", answer);
    ::close(data[1]);
    ::close(report[0]);
    if (answer.empty()) ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// Read through a pipe that brings a few bytes at a time, records and
// blocks straddle every read.
TEST_F(Source, APipeGivingAFewBytesAtATimeGivesTheSameRecords) {
  const std::string file = several_sections();
  int ends[2];
  ASSERT_EQ(0, ::pipe(ends));
  std::thread writer([&file, write_end = ends[1]] {
    for (std::size_t at = 0; at < file.size();) {
      const std::size_t piece = std::min<std::size_t>(1 + at % 7, file.size() - at);
      if (::write(write_end, file.data() + at, piece) != static_cast<ssize_t>(piece)) break;
      at += piece;
    }
    ::close(write_end);
  });
  auto source = CaptureSource::open_descriptor(ends[0], "pipe");
  std::vector<std::string> seen = source ? read_all(*source) : std::vector<std::string>{};
  writer.join();
  ::close(ends[0]);
  EXPECT_EQ(SEVERAL_SECTIONS_SEEN, seen);
}

// A buffer of any size gives the same records as the default one: records
// and blocks larger than it make it grow (up to the largest block read
// whole), blocks skipped and a zero tail are read through without growing.
TEST_F(Source, AnyBufferSizeGivesTheSameRecords) {
  CaptureHeader header = header_with(ETHERNET);
  header.snaplen = MAX_SNAPLEN;
  // An interface description of nearly the largest block read whole: its
  // name given over and over, in options of up to 65532 bytes.
  std::string interface_body("\x01\0\0\0\0\0\0\0", 8);
  for (const std::size_t length :
       {65532u, 65532u, 65532u, 65532u, 65532u, 65532u, 65532u, 65000u}) {
    interface_body += std::string("\x02\0", 2);
    interface_body += static_cast<char>(length & 0xFF);
    interface_body += static_cast<char>(length >> 8);
    interface_body += std::string(length, 'n');
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"pcapng of several sections", several_sections()},
      {"classic records up to the largest", CaptureWriter({}, header)
                                                .record(1, 0, "small")
                                                .record(2, 0, std::string(MAX_SNAPLEN, 'r'))
                                                .record(3, 0, std::string(70000, 's'))
                                                .record(4, 0, "after")
                                                .bytes()},
      {"pcapng blocks up to the largest read whole",
       PcapngWriter()
           .interface(ETHERNET)
           .enhanced_packet(0, 1, "small")
           .block(PCAPNG_INTERFACE, interface_body)
           .enhanced_packet(0, 2, std::string(MAX_SNAPLEN, 'p'))
           .enhanced_packet(1, 3, "after")
           .bytes()},
      {"pcapng blocks skipped, larger than any view",
       PcapngWriter()
           .interface(ETHERNET)
           .block(0x40000BAD, std::string(3 * MAX_PEEK, 'c'))
           .enhanced_packet(0, 1, "after")
           .bytes()},
      {"a zero tail larger than any view",
       PcapngWriter().interface(ETHERNET).enhanced_packet(0, 1, "one").bytes() +
           std::string(MAX_PEEK + 5, '\0')},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> whole = read_memory(row.bytes);
    ASSERT_GE(whole.size(), 2u);
    ASSERT_TRUE(whole.back() == "end" || whole.back() == "cut off") << whole.back();
    const std::string in = folder_.write("in", row.bytes).string();
    for (const std::size_t buffer_size :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}, READ_BUFFER}) {
      SCOPED_TRACE(buffer_size);
      auto source = CaptureSource::open(in, buffer_size);
      ASSERT_TRUE(source) << source.error().display();
      EXPECT_TRUE(read_all(*source) == whole);
      EXPECT_EQ(row.bytes.size(), source->bytes_read());
    }
  }
}

// Only a section header, or an interface too: no packets, as a classic
// file of only its header has none. Cut off before an interface is whole:
// nothing before it to keep.
TEST_F(Source, PcapngWithoutPacketsIsAnEmptyCapture) {
  const std::string header = PcapngWriter().bytes();
  struct Case {
    const char* name;
    std::string bytes;
    const char* seen;
  };
  const Case cases[] = {
      {"a section header", header, "end"},
      {"and an interface", PcapngWriter().interface(ETHERNET).bytes(), "end"},
      {"and an unused interface of 802.11", PcapngWriter().interface(105).bytes(), "end"},
      {"cut off inside its interface", header + std::string("\x01\0\0\0", 4), "cut off"},
      {"and zero bytes", header + std::string(64, '\0'), "cut off"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ((std::vector<std::string>{row.seen}), read(row.bytes));
  }
}

// A writer that died after its file had grown leaves zeros where its last
// blocks should be: what came before is kept, as for any cut.
TEST_F(Source, ZeroBytesWhereABlockShouldStartAreACut) {
  const std::string whole = PcapngWriter()
                                .interface(ETHERNET)
                                .enhanced_packet(0, 0, "one")
                                .enhanced_packet(0, 0, "two")
                                .bytes();
  const std::vector<std::string> kept = {"EN10MB 0.0 3/3 one", "EN10MB 0.0 3/3 two", "cut off"};
  for (const std::size_t zeros :
       {std::size_t{4}, std::size_t{12}, std::size_t{4096}, MAX_PEEK + 5}) {
    SCOPED_TRACE(zeros);
    auto source =
        CaptureSource::open(folder_.write("in", whole + std::string(zeros, '\0')).string());
    ASSERT_TRUE(source) << source.error().display();
    EXPECT_EQ(kept, read_all(*source));
    EXPECT_EQ(zeros, source->zero_tail().zeros);
    EXPECT_EQ(0u, source->zero_tail().others);
  }
}

// Zeros may be followed by bytes that a lost write left, up to the end of
// the file: when no block starts among them, what came before is kept. A
// block after them, where one could start, means the file goes on after a
// hole: damage.
TEST_F(Source, ZeroBytesFollowedByNoBlockAreACutAndByABlockDamage) {
  const std::string whole = PcapngWriter()
                                .interface(ETHERNET)
                                .enhanced_packet(0, 0, "one")
                                .enhanced_packet(0, 0, "two")
                                .bytes();
  const std::string zeros(4096, '\0');
  // A packet block that could come next, and a section header of the other order.
  const std::string packet = PcapngWriter()
                                 .interface(ETHERNET)
                                 .enhanced_packet(0, 0, "three")
                                 .bytes()
                                 .substr(PcapngWriter().interface(ETHERNET).bytes().size());
  const std::string section = PcapngWriter(std::endian::big).bytes();
  std::string garbage;
  for (int i = 0; i < 300; ++i) garbage += static_cast<char>(i * 7 + 1);
  const std::string after = std::to_string(whole.size() + zeros.size());
  struct Case {
    const char* name;
    std::string tail;  // after the zeros
    std::string seen;  // "cut off", or the damage after the file's name
  };
  const Case cases[] = {
      {"one byte", "x", "cut off"},
      {"bytes of no block", garbage, "cut off"},
      {"a packet block cut off", packet.substr(0, packet.size() - 1), "cut off"},
      {"a packet block where none could start", "x" + packet, "cut off"},
      {"zeros again", garbage + zeros, "cut off"},
      {"a packet block", packet,
       "block at byte " + std::to_string(whole.size()) +
           " is damaged: 4096 zero bytes stand where it should start, and blocks follow them (the "
           "first at byte " +
           after + ")"},
      {"a packet block after other bytes", garbage.substr(0, 8) + packet + garbage,
       "block at byte " + std::to_string(whole.size()) +
           " is damaged: 4096 zero bytes stand where it should start, and blocks follow them (the "
           "first at byte " +
           std::to_string(whole.size() + zeros.size() + 8) + ")"},
      {"a section header of the other order", "abcd" + section,
       "block at byte " + std::to_string(whole.size()) +
           " is damaged: 4096 zero bytes stand where it should start, and blocks follow them (the "
           "first at byte " +
           std::to_string(whole.size() + zeros.size() + 4) + ")"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> expected = {"EN10MB 0.0 3/3 one", "EN10MB 0.0 3/3 two"};
    expected.push_back(row.seen == "cut off" ? row.seen : path() + ": " + row.seen);
    EXPECT_EQ(expected, read(whole + zeros + row.tail));
    if (row.seen != "cut off") continue;
    auto source = CaptureSource::open(folder_.write("in", whole + zeros + row.tail).string());
    ASSERT_TRUE(source) << source.error().display();
    read_all(*source);
    EXPECT_EQ(zeros.size(), source->zero_tail().zeros);
    EXPECT_EQ(row.tail.size(), source->zero_tail().others);
  }
}

// What a file is cut off inside is told: a record, or which other block.
TEST_F(Source, TellsWhatAFileIsCutOffInside) {
  const std::string section = PcapngWriter().bytes();
  const std::string start = PcapngWriter().interface(ETHERNET).enhanced_packet(0, 0, "one").bytes();
  const std::string packet = start.substr(PcapngWriter().interface(ETHERNET).bytes().size());
  const std::string interface = PcapngWriter().interface(RAW).bytes().substr(section.size());
  const std::string statistics =
      PcapngWriter().block(5, "statistics").bytes().substr(section.size());
  const std::string classic_file =
      CaptureWriter({}, header_with(ETHERNET)).record(1, 0, "a").record(2, 0, "b").bytes();
  struct Case {
    const char* name;
    std::string bytes;
    CutInside inside;
  };
  const Case cases[] = {
      {"whole", start, CutInside::Nothing},
      {"a packet block", start + packet.substr(0, packet.size() - 2), CutInside::Record},
      {"an interface description", start + interface.substr(0, interface.size() - 4),
       CutInside::InterfaceDescription},
      {"a section header", start + section.substr(0, 10), CutInside::SectionHeader},
      {"a block of another type", start + statistics.substr(0, 20), CutInside::OtherBlock},
      {"the type of a block", start + std::string("\x06\0", 2), CutInside::OtherBlock},
      {"a classic record", classic_file.substr(0, classic_file.size() - 1), CutInside::Record},
      {"a classic file, whole", classic_file, CutInside::Nothing},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto source = CaptureSource::open(folder_.write("in", row.bytes).string());
    ASSERT_TRUE(source) << source.error().display();
    read_all(*source);
    EXPECT_EQ(row.inside, source->cut_inside());
    EXPECT_EQ(row.inside != CutInside::Nothing, source->cut_off());
  }
}

// A reader skips a section of a version it cannot read, up to the next
// section, whatever its blocks hold.
TEST_F(Source, SectionsOfAVersionNotReadAreSkipped) {
  const std::string file = PcapngWriter()
                               .section(std::endian::little, 2, 0)
                               .interface(105)
                               .block(PCAPNG_ENHANCED_PACKET, "no packet block of version 1")
                               .section(std::endian::big)
                               .interface(RAW)
                               .enhanced_packet(0, 0, "read")
                               .section(std::endian::little, 1, 1)
                               .block(PCAPNG_SIMPLE_PACKET, "x")
                               .section(std::endian::little, 1, 2)
                               .interface(ETHERNET)
                               .simple_packet("read too")
                               .bytes();
  auto source = CaptureSource::open(folder_.write("in", file).string());
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_EQ(LinkType::Raw, source->first_link());
  EXPECT_EQ((std::vector<std::string>{"RAW 0.0 4/4 read", "EN10MB 0.0 8/8 read too", "end"}),
            read_all(*source));
  EXPECT_EQ(2u, source->skipped_sections());
  EXPECT_EQ("2.0", source->skipped_version());
}

// A simple packet block has no time: it takes the previous packet's, or the
// next one's before any packet with a time; without any, the epoch's.
TEST_F(Source, SimplePacketBlocksTakeTheTimeOfTheirNeighbour) {
  const std::string file = PcapngWriter()
                               .interface(ETHERNET)
                               .simple_packet("a")
                               .simple_packet("b")
                               .interface(RAW, 0, 0)
                               .enhanced_packet(1, 5, "c")
                               .simple_packet("d")
                               .section(std::endian::big)
                               .interface(ETHERNET, 0, 3)
                               .simple_packet("e")
                               .enhanced_packet(0, 7'250, "f")
                               .bytes();
  auto source = CaptureSource::open(folder_.write("in", file).string());
  ASSERT_TRUE(source) << source.error().display();
  std::vector<std::string> seen;
  while (auto next = source->next()) {
    if (!*next) break;
    seen.push_back(describe(**next) + ((*next)->timed ? " timed" : ""));
  }
  EXPECT_EQ((std::vector<std::string>{"EN10MB 5.0 1/1 a", "EN10MB 5.0 1/1 b", "RAW 5.0 1/1 c timed",
                                      "EN10MB 5.0 1/1 d", "EN10MB 5.0 1/1 e",
                                      "EN10MB 7.250000000 1/1 f timed"}),
            seen);
  EXPECT_EQ((std::vector<std::string>{"EN10MB 0.0 1/1 a", "EN10MB 0.0 1/1 b", "end"}),
            read(PcapngWriter().interface(ETHERNET).simple_packet("a").simple_packet("b").bytes()));
}

TEST(PcapngTime, CountsInAnyResolutionAndOffset) {
  constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();
  constexpr std::uint64_t ALL = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t units;
    TimeResolution resolution;
    std::int64_t offset;
    Timestamp expected;
  };
  const Case cases[] = {
      {"microseconds", 1'500'000, {false, 6}, 0, {1, 500'000'000}},
      {"nanoseconds", ALL, {false, 9}, 0, {18'446'744'073, 709'551'615}},
      {"seconds", 3, {false, 0}, 0, {3, 0}},
      {"picoseconds, finer than kept", 1'000'000'000'999, {false, 12}, 0, {1, 0}},
      {"more units a second than 64 bits count", ALL, {false, 30}, 0, {0, 0}},
      {"1/1024 s", 1536, {true, 10}, 0, {1, 500'000'000}},
      {"2^-64 s", std::uint64_t{1} << 63, {true, 64}, 0, {0, 500'000'000}},
      {"whole seconds in binary", 4, {true, 0}, 0, {4, 0}},
      {"moved back before the epoch", 5'000'000, {false, 6}, -10, {-5, 0}},
      {"moved forward", 1, {false, 0}, 4'294'967'295, {4'294'967'296, 0}},
      {"moved past the largest", ALL, {false, 0}, MOST, {MOST, 0}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.expected, pcapng_time(row.units, row.resolution, row.offset));
  }
}

}  // namespace
}  // namespace qps::input
