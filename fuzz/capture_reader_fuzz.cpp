// Drives the capture reader as a pass does over arbitrary files and checks
// every block against an independent decoding of the same bytes.
//
// Input: byte 0 picks the buffer capacity (0xFF: READER_CAPACITY, else
// 16 + 2 * byte, so refills and oversize records are reached with small
// files); byte 1 picks the source (even: a whole memfd; odd: a pipe fed
// 1 + byte / 2 bytes before each read, so reads come short); the rest is
// the file.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/write_all.hpp"
#include "capture/capture_reader.hpp"

namespace {

using qps::CaptureError;
using qps::CaptureReader;
using qps::FILE_HEADER_LEN;
using qps::RECORD_HEADER_LEN;

// Aborts instead of using assert, so the checks also hold under NDEBUG and the fuzzer keeps the
// input as a crash.
void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "capture reader invariant violated: %s\n", what);
  std::abort();
}

// Decodes byte by byte, independently of the reader and the host's byte order. Bytes 01 02 with
// width 2 give 0x0102 big-endian and 0x0201 little-endian. The caller must keep at + width inside
// the file, and width at most 4.
std::uint32_t field(std::span<const std::byte> file, std::size_t at, std::size_t width,
                    bool big_endian) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t shift = 8 * (big_endian ? width - 1 - i : i);
    value |= std::to_integer<std::uint32_t>(file[at + i]) << shift;
  }
  return value;
}

// The file as the reader sees it, and how many of its bytes it has taken.
class Source {
 public:
  Source(std::span<const std::byte> file, std::size_t chunk) : file_(file), chunk_(chunk) {
    // A chunk of 0 selects the memfd. Writing leaves its offset at the end, so it is rewound
    // before the reader starts.
    if (chunk_ == 0) {
      read_end_ = ::memfd_create("capture", MFD_CLOEXEC);
      require(read_end_ >= 0, "memfd_create");
      const std::string_view bytes(reinterpret_cast<const char*>(file_.data()), file_.size());
      require(qps::write_all(read_end_, bytes).has_value(), "write to memfd");
      require(::lseek(read_end_, 0, SEEK_SET) == 0, "lseek");
      return;
    }
    int ends[2];
    // Reader and writer share one thread, so a blocking pipe could hang on a read while empty or
    // on a write while full.
    require(::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0, "pipe2");
    read_end_ = ends[0];
    write_end_ = ends[1];
    // The read made by open needs bytes waiting; for an empty file this closes the write end, so
    // that read sees end of file.
    feed();
  }
  // Leaves the read end alone, since its new owner closes it.
  ~Source() {
    if (write_end_ >= 0) ::close(write_end_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Handed to the reader, which closes it.
  int read_end() const { return read_end_; }

  // A trickling writer: one more chunk before each read, then end of file.
  void feed() {
    if (write_end_ < 0) return;
    // Closing only on the call after the last byte makes the next read return 0, where an open,
    // empty pipe would fail with EAGAIN.
    if (fed_ == file_.size()) {
      ::close(write_end_);
      write_end_ = -1;
      return;
    }
    const std::size_t size = std::min(chunk_, file_.size() - fed_);
    const ssize_t wrote = ::write(write_end_, file_.data() + fed_, size);
    // Counts only what the pipe accepted; the rest is offered again on the next call.
    if (wrote > 0) fed_ += static_cast<std::size_t>(wrote);
  }

  // Valid while the reader holds the read end.
  std::size_t taken() const {
    // The memfd's offset moves with each read, so it is the count itself. For the pipe, 30 bytes
    // fed with 10 still waiting means 20 taken.
    if (chunk_ == 0) {
      const off_t at = ::lseek(read_end_, 0, SEEK_CUR);
      require(at >= 0, "lseek");
      return static_cast<std::size_t>(at);
    }
    int waiting = 0;
    require(::ioctl(read_end_, FIONREAD, &waiting) == 0, "FIONREAD");
    return fed_ - static_cast<std::size_t>(waiting);
  }

 private:
  std::span<const std::byte> file_;
  std::size_t chunk_;
  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t fed_ = 0;
};

// How the single read at open must fail on these bytes, if it must.
std::optional<CaptureError::Kind> expected_open_failure(std::span<const std::byte> first_read) {
  if (first_read.size() < 4) return CaptureError::Kind::Incomplete;
  const std::uint32_t magic = field(first_read, 0, 4, false);
  // The magic is judged before the length: ten bytes with an unknown magic are
  // HeaderNotRecognized, not Incomplete.
  if (!qps::classic_variant(magic)) return CaptureError::Kind::HeaderNotRecognized;
  if (first_read.size() < FILE_HEADER_LEN) return CaptureError::Kind::Incomplete;
  return std::nullopt;
}

void check_header(const qps::SizedBlock& sized, std::span<const std::byte> file, bool big) {
  require(sized.block_size == FILE_HEADER_LEN, "header block size");
  const auto* header = std::get_if<qps::FileHeader>(&sized.block);
  require(header != nullptr, "first block is the header");
  // The magic is compared as read little-endian whatever the file's order; the fields after it
  // follow that order.
  require(header->magic == field(file, 0, 4, false), "magic");
  require(header->version_major == field(file, 4, 2, big), "version_major");
  require(header->version_minor == field(file, 6, 2, big), "version_minor");
  require(static_cast<std::uint32_t>(header->thiszone) == field(file, 8, 4, big), "thiszone");
  require(header->sigfigs == field(file, 12, 4, big), "sigfigs");
  require(header->snaplen == field(file, 16, 4, big), "snaplen");
  require(header->linktype == field(file, 20, 4, big), "linktype");
}

void check_record(const qps::SizedBlock& sized, std::span<const std::byte> file, std::size_t offset,
                  std::size_t taken, bool big, std::span<const std::byte> buffer) {
  const auto* record = std::get_if<qps::PacketRecord>(&sized.block);
  require(record != nullptr, "a record after the header");
  require(record->ts_sec == field(file, offset, 4, big), "ts_sec");
  require(record->ts_subsec == field(file, offset + 4, 4, big), "ts_subsec");
  require(record->caplen == field(file, offset + 8, 4, big), "caplen");
  require(record->origlen == field(file, offset + 12, 4, big), "origlen");
  require(sized.block_size == RECORD_HEADER_LEN + record->caplen, "record block size");
  // Must precede the memcmp: taken is at most the file's size, so the comparison then stays inside
  // the file.
  require(offset + sized.block_size <= taken, "record inside the bytes read");
  require(record->data.size() == record->caplen, "data size");
  const auto begin = reinterpret_cast<std::uintptr_t>(record->data.data());
  const auto buffer_begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  // The record's own header lies before its data in the buffer, so the data cannot start any
  // earlier than that.
  require(begin >= buffer_begin + RECORD_HEADER_LEN, "data starts inside the buffer");
  require(begin + record->data.size() <= buffer_begin + buffer.size(), "data ends inside it");
  require(std::memcmp(record->data.data(), file.data() + offset + RECORD_HEADER_LEN,
                      record->data.size()) == 0,
          "data equals the file's bytes");
}

void drive(CaptureReader& reader, Source& source, std::span<const std::byte> file,
           std::size_t capacity, bool twice) {
  // Read little-endian, a low half of 0xB2A1 means the file starts with bytes A1 B2, the
  // big-endian order. A successful open guarantees the four bytes.
  const bool big = (field(file, 0, 4, false) & 0xFFFF) == 0xB2A1;
  std::size_t offset = 0;  // file bytes released through advance()
  bool header_seen = false;
  bool last_read_empty = false;
  // A step either releases a block of at least 16 bytes or reads. One-byte chunks need about one
  // read per byte, so a 100-byte file stays well below its 316 steps.
  const std::size_t step_limit = 3 * file.size() + 16;
  for (std::size_t step = 0; step < step_limit; ++step) {
    auto next = reader.next_block();
    if (next) {
      if (!header_seen) {
        check_header(*next, file, big);
        header_seen = true;
      } else {
        check_record(*next, file, offset, source.taken(), big, reader.buffer_view());
        // Asking again without advance must neither consume the record nor move its data.
        if (twice) {
          auto again = reader.next_block();
          require(again && std::get<qps::PacketRecord>(again->block).data.data() ==
                               std::get<qps::PacketRecord>(next->block).data.data(),
                  "same record without advance");
        }
      }
      reader.advance(next->block_size);
      // Moves in step with advance(), so offset stays the file position of the reader's next
      // unreleased byte.
      offset += next->block_size;
      continue;
    }
    require(header_seen, "the header block comes first");
    const std::size_t taken = source.taken();
    require(offset <= taken, "released no more than was read");
    // What the reader must still hold in its buffer: 40 bytes taken and 24 released leave 16.
    const std::size_t unconsumed = taken - offset;
    if (next.error().kind() == CaptureError::Kind::Eof) {
      require(unconsumed == 0 && last_read_empty && taken == file.size(), "Eof at the end only");
      require(!reader.next_block() && reader.next_block().error().kind() == CaptureError::Kind::Eof,
              "Eof again");
      return;
    }
    require(next.error().kind() == CaptureError::Kind::Incomplete, "Eof or Incomplete only");
    // The captured length may be used only once the whole record header has been read; until then
    // wanted stays 0. The sum is 64-bit because a length near 2^32 plus the header would wrap in
    // 32 bits.
    const bool header_buffered = unconsumed >= RECORD_HEADER_LEN;
    const std::uint64_t wanted =
        header_buffered ? RECORD_HEADER_LEN + std::uint64_t{field(file, offset + 8, 4, big)} : 0;
    require(!header_buffered || wanted > unconsumed, "Incomplete while a record is buffered");
    switch (reader.shortfall()) {
      case CaptureReader::Shortfall::OversizeRecord:
        // With a capacity of 100, a captured length of 90 wants 106 bytes, which no refill can
        // supply. The run ends here, with the rest of the file unread.
        require(header_buffered && wanted > capacity, "oversize only when it cannot fit");
        require(reader.pending_caplen() == wanted - RECORD_HEADER_LEN, "pending caplen");
        return;
      case CaptureReader::Shortfall::TruncatedTail:
        require(last_read_empty && unconsumed > 0 && taken == file.size(), "a real tail");
        require(!header_buffered || wanted <= capacity, "tail, not oversize");
        return;
      case CaptureReader::Shortfall::NeedsRead:
        require(!last_read_empty, "NeedsRead after a read of nothing would refill for ever");
        require(!header_buffered || wanted <= capacity, "NeedsRead for a record that fits");
        // Feeding must come before the read, or the empty pipe would have nothing to give. It
        // leaves taken() unchanged, as fed and waiting bytes grow together.
        source.feed();
        require(reader.read_more().has_value(), "read_more of a readable source");
        // An unmoved count means the read found the end of the file; the Eof and TruncatedTail
        // checks rely on this.
        last_read_empty = source.taken() == taken;
        break;
    }
  }
  require(false, "neither an end nor progress within the step limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Gives 16 to 524 bytes for bytes 0 to 254. Capacities below the file header are kept too, and
  // must make open fail as Incomplete.
  const std::size_t capacity =
      data[0] == 0xFF ? qps::READER_CAPACITY : 16 + 2 * std::size_t{data[0]};
  // Odd bytes give chunks of 1 to 128: 1 gives 1, 255 gives 128.
  const std::size_t chunk = (data[1] & 1) != 0 ? 1 + std::size_t{data[1]} / 2 : 0;
  // Bit 1 of the same byte asks for each record twice, so 3 means a pipe with chunks of 2 and
  // repeated calls.
  const bool twice = (data[1] & 2) != 0;
  const std::span file(reinterpret_cast<const std::byte*>(data) + 2, size - 2);

  Source source(file, chunk);
  // The most one read can return. With a chunk of 10, open sees 10 bytes and must report
  // Incomplete even if the file holds a full header.
  const std::size_t first_size =
      std::min({capacity, file.size(), chunk == 0 ? file.size() : chunk});
  const auto failure = expected_open_failure(file.first(first_size));

  // The reader now owns the descriptor, while source keeps its number to measure progress, so both
  // must live through drive.
  auto reader = CaptureReader::open(capacity, qps::UniqueFd(source.read_end()));
  require(reader.has_value() == !failure, "open accepts exactly the classic starts");
  if (!reader) {
    require(reader.error().kind() == *failure, "open's failure kind");
    return 0;
  }
  drive(*reader, source, file, capacity, twice);
  return 0;
}
