/*
 * Writes small captures to temporary files, reads them back through CaptureReader and compares
 * what comes out as text. The describe() overloads turn blocks, errors and shortfalls into
 * strings, and written_record() builds the string a written record must give, so whole runs
 * compare as lists. read_all() is the common driver: it takes blocks, advances, and refills only
 * while the reader reports NeedsRead. Tests about refills, buffer positions or pipes drive the
 * reader by hand instead. Two more tests read real capture files found through test_data_dir().
 */
#include "capture/capture_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/capture_writer.hpp"

namespace qps {
namespace {

using Bytes = std::string;
using testing::CaptureHeader;
using testing::CaptureWriter;
using Kind = CaptureError::Kind;

struct Variant {
  const char* name;
  std::endian order;
  bool nanoseconds;
  std::uint32_t held_magic;  // the first four bytes read little-endian
};
// A big-endian file stores the magic's bytes in the opposite order, so a little-endian load sees
// it swapped. That is why the last two rows hold byte_swap() of the magic.
constexpr Variant VARIANTS[] = {
    {"little-endian microseconds", std::endian::little, false, MAGIC_MICROSECONDS},
    {"little-endian nanoseconds", std::endian::little, true, MAGIC_NANOSECONDS},
    {"big-endian microseconds", std::endian::big, false, byte_swap(MAGIC_MICROSECONDS)},
    {"big-endian nanoseconds", std::endian::big, true, byte_swap(MAGIC_NANOSECONDS)},
};

// A writer of captures in `variant`.
CaptureWriter writer_in(const Variant& variant, const CaptureHeader& header = {}) {
  return CaptureWriter({variant.order, variant.nanoseconds}, header);
}

// Record data as these tests write it: a pattern seeded by ts_sec, the same
// in every variant.
std::string pattern(std::uint32_t ts_sec, std::uint32_t caplen) {
  // The first byte depends on ts_sec and each next one is one higher, modulo 256: ts_sec 2 gives
  // 62, 63, 64 and so on. Data taken from a neighbouring record or from a shifted offset therefore
  // gets another digest.
  std::string data(caplen, '\0');
  for (std::uint32_t i = 0; i < caplen; ++i) data[i] = static_cast<char>((ts_sec * 31 + i) & 0xFF);
  return data;
}

// Keeps the first `keep` bytes. `keep` must not exceed the size, since resize() would then pad
// with zero bytes instead of cutting.
Bytes cut(Bytes bytes, std::size_t keep) {
  bytes.resize(keep);
  return bytes;
}

// Takes numbers rather than a literal so that zero bytes inside the input survive; each value must
// fit in one byte.
Bytes bytes_of(std::initializer_list<unsigned> values) {
  Bytes bytes;
  for (unsigned value : values) bytes += static_cast<char>(value);
  return bytes;
}

// Always eight digits, so with the terminator 9 of the 16 characters are used.
std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// Magic left out: twins in the two byte orders must describe alike.
std::string describe(const FileHeader& h) {
  return "header v" + std::to_string(h.version_major) + "." + std::to_string(h.version_minor) +
         " zone " + std::to_string(h.thiszone) + " sigfigs " + std::to_string(h.sigfigs) +
         " snaplen " + std::to_string(h.snaplen) + " linktype " + std::to_string(h.linktype);
}

// FNV-1a: a short stand-in for the data in a description.
std::string digest(std::span<const std::byte> data) {
  // Each byte is mixed in before the multiplication, which wraps modulo 2^32, so the order of
  // bytes matters as well as their values. Empty data leaves the start value, 811c9dc5 in hex.
  std::uint32_t hash = 2166136261u;
  for (std::byte b : data) hash = (hash ^ std::to_integer<std::uint32_t>(b)) * 16777619u;
  return hex(hash);
}

// Reads r.data, which points into the reader's buffer, so a record must be described before the
// next advance() or read_more().
std::string describe(const PacketRecord& r) {
  return "record " + std::to_string(r.ts_sec) + "." + std::to_string(r.ts_subsec) + " caplen " +
         std::to_string(r.caplen) + " origlen " + std::to_string(r.origlen) + " data " +
         digest(r.data);
}

// The visitor picks the header or the record overload by the block's type. The number in
// parentheses is block_size, so a wrong size fails the comparison even when every field is right.
std::string describe(const SizedBlock& sized) {
  const std::string text =
      std::visit([](const auto& block) { return describe(block); }, sized.block);
  return text + " (" + std::to_string(sized.block_size) + ")";
}

// Joins both texts of the error, as in "Eof: End of file", so one comparison covers debug() and
// display().
std::string describe(const CaptureError& error) {
  return std::string(error.debug()) + ": " + std::string(error.display());
}

// The expected description of a record as the writer wrote it.
std::string written_record(std::uint32_t ts_sec, std::uint32_t caplen, std::uint32_t ts_subsec = 0,
                           std::optional<std::uint32_t> origlen = {}) {
  // Rebuilds the data from ts_sec, so the result matches only records written with pattern(ts_sec,
  // caplen). Without an origlen the packet counts as captured whole. For example, (1, 40,
  // 999999999, 60) gives caplen 40, origlen 60 and a block size of 16 + 40 = 56.
  const std::string data = pattern(ts_sec, caplen);
  return "record " + std::to_string(ts_sec) + "." + std::to_string(ts_subsec) + " caplen " +
         std::to_string(caplen) + " origlen " + std::to_string(origlen.value_or(caplen)) +
         " data " + digest(std::as_bytes(std::span(data.data(), data.size()))) + " (" +
         std::to_string(RECORD_HEADER_LEN + caplen) + ")";
}

// What describe() gives for the header block of a default CaptureWriter; tests with an odd header
// spell out their own text.
constexpr const char* HEADER = "header v2.4 zone 0 sigfigs 0 snaplen 65535 linktype 1 (24)";

std::string describe(CaptureReader::Shortfall shortfall) {
  switch (shortfall) {
    case CaptureReader::Shortfall::NeedsRead:
      return "NeedsRead";
    case CaptureReader::Shortfall::TruncatedTail:
      return "TruncatedTail";
    case CaptureReader::Shortfall::OversizeRecord:
      return "OversizeRecord";
  }
  return "?";
}

// Uses the directory compiled in as QPS_TEST_DATA if there is one, and otherwise climbs from the
// running binary towards the root. The result is empty when the climb finds nothing, which callers
// must check before building paths from it.
std::filesystem::path test_data_dir() {
#ifdef QPS_TEST_DATA
  return QPS_TEST_DATA;
#else
  // Build trees live inside the source tree; find its tests/data from ours.
  for (auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
       dir != dir.root_path(); dir = dir.parent_path()) {
    // One known capture serves as the marker, so a tests/data directory without it is passed over
    // and the climb goes on.
    if (std::filesystem::exists(dir / "tests/data/tcpdump_loopback_udp.pcap")) {
      return dir / "tests/data";
    }
  }
  return {};
#endif
}

// Gives each test its own directory member and file counter, and the helpers that open a reader on
// given bytes. GoogleTest builds a new fixture object for each test, so neither is shared between
// tests.
class CaptureReaderTest : public ::testing::Test {
 protected:
  UniqueFd file_with(const Bytes& bytes) {
    // The counter gives every file of a test a new name, capture0.pcap, capture1.pcap and so on,
    // so a later row does not write over a file that an earlier reader may still have open.
    return open_path(dir_.write("capture" + std::to_string(files_++) + ".pcap", bytes));
  }

  static UniqueFd open_path(const std::filesystem::path& path) {
    // O_RDONLY also opens a directory, which lets the directory test get as far as the failing
    // read().
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  Result<CaptureReader, CaptureError> open_reader(const Bytes& bytes) {
    return CaptureReader::open(READER_CAPACITY, file_with(bytes));
  }

  // Drives the reader as a pass does and tells every block, then how it
  // ended: "Eof", or the shortfall that stops refilling.
  static std::vector<std::string> read_all(CaptureReader& reader) {
    std::vector<std::string> seen;
    // The bound turns a reader that never finishes into a failed comparison instead of a hang.
    // Refills use up steps too, but the captures here need far fewer.
    for (int step = 0; step < 100000; ++step) {
      auto block = reader.next_block();
      if (block) {
        // Described before advance(), because the record's data is only good until then.
        seen.push_back(describe(*block));
        reader.advance(block->block_size);
        continue;
      }
      // Eof has to be sorted out first: shortfall() has a meaning only after Incomplete.
      if (block.error().kind() == Kind::Eof) {
        seen.emplace_back("Eof");
        return seen;
      }
      const auto shortfall = reader.shortfall();
      if (shortfall == CaptureReader::Shortfall::OversizeRecord) {
        seen.push_back("OversizeRecord " + std::to_string(reader.pending_caplen()));
        return seen;
      }
      if (shortfall == CaptureReader::Shortfall::TruncatedTail) {
        seen.emplace_back("TruncatedTail");
        return seen;
      }
      // Only NeedsRead gets here. Refilling in the other two cases could not complete the record,
      // and the loop would spin until its bound.
      if (!reader.read_more()) {
        seen.emplace_back("ReadError");
        return seen;
      }
    }
    seen.emplace_back("no end");
    return seen;
  }

  // A capture that open() refuses gives a list with the error as its single entry, so callers
  // compare both outcomes in the same way.
  std::vector<std::string> read_all(const Bytes& bytes) {
    auto reader = open_reader(bytes);
    if (!reader) return {describe(reader.error())};
    return read_all(*reader);
  }

  testing::TempDir dir_;
  // The number for the next file name.
  int files_ = 0;
};

TEST_F(CaptureReaderTest, AllFourVariantsYieldTheSameBlocks) {
  for (const Variant& variant : VARIANTS) {
    SCOPED_TRACE(variant.name);
    CaptureWriter writer = writer_in(variant);
    // The three records cover a subsecond value above one million, which must pass unchanged even
    // under a microsecond magic, a packet cut from 60 to 40 bytes, an empty packet and a larger
    // one.
    writer.record(1, 999999999, pattern(1, 40), 60)
        .record(2, 0, pattern(2, 0))
        .record(3, 0, pattern(3, 1500));
    auto reader = open_reader(writer.bytes());
    ASSERT_TRUE(reader);
    // The header is taken by hand because its magic is the one field that differs between
    // variants, and describe() leaves it out.
    const auto first = reader->next_block();
    ASSERT_TRUE(first);
    EXPECT_EQ(hex(variant.held_magic), hex(std::get<FileHeader>(first->block).magic));
    reader->advance(first->block_size);
    const std::vector<std::string> rest = {
        written_record(1, 40, 999999999, 60),
        written_record(2, 0),
        written_record(3, 1500),
        "Eof",
    };
    EXPECT_EQ(rest, read_all(*reader));
  }
}

TEST_F(CaptureReaderTest, HeaderOnlyFileGivesOneBlockThenEof) {
  auto reader = open_reader(CaptureWriter().bytes());
  ASSERT_TRUE(reader);
  const auto header = reader->next_block();
  ASSERT_TRUE(header);
  EXPECT_EQ(HEADER, describe(*header));
  reader->advance(header->block_size);

  // All 24 bytes are used up, but no read has returned 0 yet, so the reader cannot know that the
  // file is over and must say Incomplete. Only the empty read in read_more() turns this into Eof.
  const auto after_header = reader->next_block();
  ASSERT_FALSE(after_header);
  EXPECT_EQ(Kind::Incomplete, after_header.error().kind());
  EXPECT_EQ("NeedsRead", describe(reader->shortfall()));
  ASSERT_TRUE(reader->read_more());
  // Asked twice, since Eof must stay the answer and not be given just once.
  for (int again = 0; again < 2; ++again) {
    const auto end = reader->next_block();
    ASSERT_FALSE(end);
    EXPECT_EQ("Eof: End of file", describe(end.error()));
  }
}

TEST_F(CaptureReaderTest, OpenRefusesShortOrForeignStarts) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string expected;
  };
  const std::string incomplete = "Incomplete: Incomplete read";
  // The foreign starts are 8 bytes long, enough for the magic but not for a header. They must fail
  // as HeaderNotRecognized, which shows that the magic is judged before the 24-byte length check.
  std::vector<Case> cases = {
      {"empty", {}, incomplete},
      {"1 byte", bytes_of({0xD4}), incomplete},
      {"3 bytes", bytes_of({0xD4, 0xC3, 0xB2}), incomplete},
      {"foreign magic", bytes_of({'G', 'I', 'F', '8', '9', 'a', 0, 0}),
       "HeaderNotRecognized: Header not recognized as PCAP or PCAPNG"},
      {"next-generation start", bytes_of({0x0A, 0x0D, 0x0D, 0x0A, 0x1C, 0, 0, 0}),
       "HeaderNotRecognized: Header not recognized as PCAP or PCAPNG"},
  };
  for (const Variant& variant : VARIANTS) {
    // The two edges of the header check: 4 bytes hold an accepted magic and nothing else, and 23
    // are one byte short of a full header.
    for (std::size_t keep : {4u, 23u}) {
      cases.push_back({std::string(variant.name) + " cut to " + std::to_string(keep),
                       cut(writer_in(variant).bytes(), keep), incomplete});
    }
  }
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    UniqueFd file = file_with(row.bytes);
    // The number is noted before the move so that the descriptor can be probed afterwards. fcntl()
    // gives -1 once it is closed, provided that nothing has opened a new file under the same
    // number in between.
    const int fd = file.get();
    const auto reader = CaptureReader::open(READER_CAPACITY, std::move(file));
    ASSERT_FALSE(reader);
    EXPECT_EQ(row.expected, describe(reader.error()));
    EXPECT_EQ(-1, ::fcntl(fd, F_GETFD)) << "the refused file stays open";
  }
}

// Opening a directory for reading succeeds but read() on it fails, which reaches the error branch
// of open() without a special file.
TEST_F(CaptureReaderTest, DirectoryFailsWithReadError) {
  const auto reader = CaptureReader::open(READER_CAPACITY, open_path(dir_.path()));
  ASSERT_FALSE(reader);
  EXPECT_EQ("ReadError: Read error", describe(reader.error()));
}

TEST_F(CaptureReaderTest, RecordsUpToTheBufferAreDeliveredAndLargerOnesNever) {
  struct Case {
    std::uint32_t caplen;
    std::vector<std::string> expected;
  };
  // With its 16-byte header a caplen of 65520 makes exactly 65536 bytes, the whole buffer, and
  // 65521 is one too many. In 32 bits 0xFFFFFFF0 + 16 would wrap to 0 and pass as a tiny block, so
  // the last row guards the 64-bit sums.
  const Case cases[] = {
      {0, {HEADER, written_record(1, 0), "Eof"}},
      {65520, {HEADER, written_record(1, 65520), "Eof"}},
      {65521, {HEADER, "OversizeRecord 65521"}},
      {0xFFFFFFF0, {HEADER, "OversizeRecord 4294967280"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.caplen);
    CaptureWriter writer;
    // The largest is only claimed: its record header alone must decide.
    if (row.caplen <= 65521)
      writer.record(1, 0, pattern(1, row.caplen));
    else
      writer.record_header(1, 0, row.caplen, row.caplen);
    EXPECT_EQ(row.expected, read_all(writer.bytes()));
  }
}

TEST_F(CaptureReaderTest, LargestRecordFillsTheWholeBuffer) {
  auto reader = open_reader(CaptureWriter().record(1, 0, pattern(1, 65520)).bytes());
  ASSERT_TRUE(reader);
  reader->advance(reader->next_block()->block_size);
  // After the file header 65536 - 24 = 65512 bytes of the record are buffered. The missing 24 fit
  // only because read_more() first moves the rest to the start of the buffer.
  ASSERT_FALSE(reader->next_block());
  ASSERT_TRUE(reader->read_more());
  const auto record = reader->next_block();
  ASSERT_TRUE(record);
  EXPECT_EQ(READER_CAPACITY, record->block_size);
  const auto data = std::get<PacketRecord>(record->block).data;
  // The data must start right behind the record header and end at the very end of the storage,
  // with no byte spare.
  EXPECT_EQ(reader->buffer_view().data() + RECORD_HEADER_LEN, data.data());
  EXPECT_EQ(reader->buffer_view().data() + READER_CAPACITY, data.data() + data.size());
}

TEST_F(CaptureReaderTest, RecordStraddlingARefillComesWholeFromTheStart) {
  // 64 records of 1016 bytes end at 65048; the 65th runs past 65536.
  CaptureWriter writer;
  for (std::uint32_t ts = 1; ts <= 65; ++ts) writer.record(ts, 0, pattern(ts, 1000));
  auto reader = open_reader(writer.bytes());
  ASSERT_TRUE(reader);
  // 65 rounds: the file header and the first 64 records.
  for (int block = 0; block <= 64; ++block) reader->advance(reader->next_block()->block_size);

  const auto straddling = reader->next_block();
  ASSERT_FALSE(straddling);
  EXPECT_EQ(Kind::Incomplete, straddling.error().kind());
  // 65536 - 65048 = 488 bytes of the last record are buffered, and the refill brings the other 528
  // of its 1016.
  EXPECT_EQ("NeedsRead", describe(reader->shortfall()));
  ASSERT_TRUE(reader->read_more());
  const auto whole = reader->next_block();
  ASSERT_TRUE(whole);
  EXPECT_EQ(written_record(65, 1000), describe(*whole));
  // Compaction has moved the record header to offset 0, so the data starts at offset 16.
  EXPECT_EQ(reader->buffer_view().data() + RECORD_HEADER_LEN,
            std::get<PacketRecord>(whole->block).data.data());
  reader->advance(whole->block_size);
  EXPECT_EQ(std::vector<std::string>{"Eof"}, read_all(*reader));
}

TEST_F(CaptureReaderTest, SameRecordAgainWithoutAdvance) {
  auto reader = open_reader(
      CaptureWriter().record(1, 0, pattern(1, 40)).record(2, 0, pattern(2, 50)).bytes());
  ASSERT_TRUE(reader);
  reader->advance(reader->next_block()->block_size);
  const auto first = reader->next_block();
  const auto again = reader->next_block();
  ASSERT_TRUE(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(written_record(1, 40), describe(*again));
  // Equal addresses show that the second call decoded the same place, not a later record with
  // equal content. `first` is still valid here because next_block() moves nothing in the buffer.
  EXPECT_EQ(std::get<PacketRecord>(first->block).data.data(),
            std::get<PacketRecord>(again->block).data.data());
}

TEST_F(CaptureReaderTest, AdvanceStopsAtTheBufferedBytes) {
  auto reader = open_reader(CaptureWriter().bytes());
  ASSERT_TRUE(reader);
  // The header must be asked for once even though its value is not used: whether it was handed out
  // is a flag of its own, not derived from the position, and read_all() would otherwise list it.
  ASSERT_TRUE(reader->next_block());
  // Only 24 bytes are buffered. Were the position to pass the end, the unsigned count of
  // unconsumed bytes would wrap to a huge number and the reader would decode past its data.
  reader->advance(1000);
  EXPECT_EQ(std::vector<std::string>{"Eof"}, read_all(*reader));
}

TEST_F(CaptureReaderTest, TruncatedTailIsReportedAfterTheZeroRead) {
  const Bytes whole =
      CaptureWriter().record(1, 0, pattern(1, 40)).record(2, 0, pattern(2, 100)).bytes();
  // 24 + 16 + 40 = 80, the offset where the second record starts. The cuts below leave 1 byte of
  // it, 15 bytes, its complete header without data, and everything but the last byte.
  const std::size_t second_record = FILE_HEADER_LEN + RECORD_HEADER_LEN + 40;
  for (std::size_t keep :
       {second_record + 1, second_record + 15, second_record + 16, whole.size() - 1}) {
    SCOPED_TRACE(keep);
    auto reader = open_reader(cut(whole, keep));
    ASSERT_TRUE(reader);
    for (int block = 0; block < 2; ++block) reader->advance(reader->next_block()->block_size);
    ASSERT_FALSE(reader->next_block());
    // The file has already been read to its end, but only a read that returns 0 proves it, so the
    // first answer still asks for a refill.
    EXPECT_EQ("NeedsRead", describe(reader->shortfall()));
    ASSERT_TRUE(reader->read_more());
    // Bytes remain at the position, so this is Incomplete and not Eof even though the file is
    // done.
    const auto tail = reader->next_block();
    ASSERT_FALSE(tail);
    EXPECT_EQ(Kind::Incomplete, tail.error().kind());
    EXPECT_EQ("TruncatedTail", describe(reader->shortfall()));
  }
}

TEST_F(CaptureReaderTest, ShortFirstReadFailsEvenThoughMoreFollows) {
  // A packet-mode pipe hands each write to its own read, so the first read
  // sees only the first 10 bytes while the rest of the header waits.
  int ends[2];
  ASSERT_EQ(0, ::pipe2(ends, O_DIRECT | O_CLOEXEC));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // Holds a whole capture of 80 bytes, not just the header. The 10 bytes of the first write cover
  // the magic, so the refusal must come from the 24-byte check.
  const Bytes header = CaptureWriter().record(1, 0, pattern(1, 40)).bytes();
  ASSERT_EQ(10, ::write(write_end.get(), header.data(), 10));
  // Both writes are finished before the reader opens, so a second read would have found the rest
  // at once; the test fails if open() ever starts to retry.
  ASSERT_EQ(ssize_t(header.size() - 10),
            ::write(write_end.get(), header.data() + 10, header.size() - 10));
  const auto reader = CaptureReader::open(READER_CAPACITY, std::move(read_end));
  ASSERT_FALSE(reader);
  EXPECT_EQ("Incomplete: Incomplete read", describe(reader.error()));
}

TEST_F(CaptureReaderTest, FieldValuesAreCarriedNotChecked) {
  const CaptureHeader odd = {.version_major = 0xFFFF,
                             .version_minor = 0,
                             .thiszone = -3600,
                             .sigfigs = 0xFFFFFFFF,
                             .snaplen = 0,
                             .linktype = 0xDEADBEEF};
  for (const Variant& variant : VARIANTS) {
    SCOPED_TRACE(variant.name);
    // The record contradicts its surroundings on purpose: 100 captured bytes under a snaplen of 0,
    // and an origlen of 1 below the caplen. Neither may lead to a refusal or a changed value.
    const Bytes bytes = writer_in(variant, odd).record(7, 8, pattern(7, 100), 1).bytes();
    const std::vector<std::string> expected = {
        "header v65535.0 zone -3600 sigfigs 4294967295 snaplen 0 linktype 3735928559 (24)",
        written_record(7, 100, 8, 1),
        "Eof",
    };
    EXPECT_EQ(expected, read_all(bytes));
  }
}

TEST_F(CaptureReaderTest, RealCapturesReadAsTheirToolsReport) {
  // Ten UDP datagrams on the loopback interface, payload n * 10 bytes of
  // (n * 7 + k) & 0xFF, behind 42 bytes of Ethernet, IPv4 and UDP headers.
  struct Case {
    const char* file;
    std::uint32_t magic;
    std::uint32_t first_ts_subsec;
  };
  // The same first packet in two units: the nanosecond file holds 710475 * 1000. The reader must
  // hand out the stored number without scaling it.
  const Case cases[] = {
      {"tcpdump_loopback_udp.pcap", MAGIC_MICROSECONDS, 710475},
      {"editcap_loopback_udp_nsec.pcap", MAGIC_NANOSECONDS, 710475000},
  };
  ASSERT_FALSE(test_data_dir().empty()) << "no tests/data above the test binary";
  for (const Case& row : cases) {
    SCOPED_TRACE(row.file);
    auto reader = CaptureReader::open(READER_CAPACITY, open_path(test_data_dir() / row.file));
    ASSERT_TRUE(reader);
    const auto header = reader->next_block();
    ASSERT_TRUE(header);
    const auto& fields = std::get<FileHeader>(header->block);
    EXPECT_EQ(hex(row.magic), hex(fields.magic));
    EXPECT_EQ(262144u, fields.snaplen);
    EXPECT_EQ(1u, fields.linktype);
    reader->advance(header->block_size);

    std::vector<std::uint32_t> caplens;
    // Ends at the first error of any kind, with no refill: the file is far smaller than the
    // buffer, so open() has already read all of it. The read_all() below then confirms that the
    // end is a clean Eof.
    for (auto block = reader->next_block(); block; block = reader->next_block()) {
      const auto& record = std::get<PacketRecord>(block->block);
      // Datagrams count from 1, taken before this record's caplen is pushed.
      const auto n = static_cast<std::uint32_t>(caplens.size() + 1);
      if (n == 1) {
        EXPECT_EQ(1797389419u, record.ts_sec);
        EXPECT_EQ(row.first_ts_subsec, record.ts_subsec);
      }
      caplens.push_back(record.caplen);
      EXPECT_EQ(record.caplen, record.origlen);
      // Fatal on a mismatch, as the loop below indexes the data up to 42 + n * 10 - 1. For n = 3
      // that is 72 bytes, the last index being 71.
      ASSERT_EQ(42 + n * 10, record.data.size());
      for (std::uint32_t k = 0; k < n * 10; ++k) {
        ASSERT_EQ(std::byte(n * 7 + k), record.data[42 + k]) << "datagram " << n;
      }
      reader->advance(block->block_size);
    }
    const std::vector<std::uint32_t> expected = {52, 62, 72, 82, 92, 102, 112, 122, 132, 142};
    EXPECT_EQ(expected, caplens);
    EXPECT_EQ(std::vector<std::string>{"Eof"}, read_all(*reader));
  }
}

// Complements the hand-made eight-byte start above with a complete file, so the refusal comes from
// the magic and cannot be due to missing bytes.
TEST_F(CaptureReaderTest, RealNextGenerationCaptureIsRefused) {
  ASSERT_FALSE(test_data_dir().empty()) << "no tests/data above the test binary";
  const auto reader = CaptureReader::open(
      READER_CAPACITY, open_path(test_data_dir() / "editcap_loopback_udp.pcapng"));
  ASSERT_FALSE(reader);
  EXPECT_EQ("HeaderNotRecognized: Header not recognized as PCAP or PCAPNG",
            describe(reader.error()));
}

}  // namespace
}  // namespace qps
