#pragma once

// The pcapng format: sections in either byte order, each with interfaces
// of their own link type, time resolution and time offset, and their
// packets in enhanced, simple or (obsolete) packet blocks. Other blocks
// are skipped.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "format/link_type.hpp"
#include "format/timestamp.hpp"
#include "input/capture_record.hpp"
#include "input/input_stream.hpp"
#include "input/read_error.hpp"

namespace qps::input {

// How finely an interface counts time: in units of 10^-exponent seconds,
// or of 2^-exponent seconds when `binary`. Microseconds unless an interface
// says otherwise.
struct TimeResolution {
  bool binary = false;
  std::uint8_t exponent = 6;
};

// The time `units` of `resolution` after the epoch, moved by
// `offset_seconds`, in nanoseconds (finer parts are dropped). Saturates at
// the ends of the seconds' range.
Timestamp pcapng_time(std::uint64_t units, TimeResolution resolution, std::int64_t offset_seconds);

// Reads the packets of a pcapng file from its stream, in file order,
// whatever interface they came from. Errors give the cause only; the
// source names the input. Times come in nanoseconds.
class PcapngInput {
 public:
  // Reads the section header at the start of `stream` and the blocks after
  // it up to the first interface description, if any. Fails with an Input
  // error for a file damaged or cut off inside that section header. A file
  // that ends (or is cut off) before any interface is an empty capture.
  static Result<PcapngInput, ReadError> open(InputStream& stream);

  // The link type of the first interface, when the companion decodes it;
  // else Ethernet, for compiling a filter before any packet is read.
  LinkType first_link() const { return first_link_; }

  // The next packet, or nullopt at the end of the file. A file cut off
  // inside its last block ends there (see cut_inside()), and so does one
  // with zero bytes where a block should start, when no block starts
  // after them up to the end of the file (see zero_tail()); after them
  // blocks would be damage in its middle. Sections of a version it does not
  // read are skipped (see skipped_sections()). A simple packet block has no
  // time of its own: it takes the previous packet's, or the next one's
  // before any packet with a time (looked for up to LOOKAHEAD_LIMIT bytes
  // of packets; without one, the epoch). Fails with an Input error for a
  // damaged block, a LinkType error for a packet of an interface of a link
  // type the companion does not decode.
  Result<std::optional<CaptureRecord>, ReadError> next(InputStream& stream);

  bool cut_off() const { return cut_inside_ != CutInside::Nothing; }
  CutInside cut_inside() const { return cut_inside_; }
  // The zeros, and the bytes after them, that ended the file where a block
  // should have started; then the file is cut off too.
  const ZeroTail& zero_tail() const { return zero_tail_; }
  const OverSnapLength& over_snap_length() const { return over_snap_length_; }
  // Sections skipped because of their version, and the first such version.
  std::uint64_t skipped_sections() const { return skipped_sections_; }
  const std::string& skipped_version() const { return skipped_version_; }

  // Packet data kept in memory while looking for a time.
  static constexpr std::size_t LOOKAHEAD_LIMIT = std::size_t{16} * 1024 * 1024;

 private:
  struct Interface {
    std::optional<LinkType> link;  // none: a link type the companion does not decode
    std::uint16_t linktype = 0;    // the file's value
    std::uint64_t at = 0;          // where it is described
    std::uint32_t cut_at = 0;      // its snap length, or the largest when it gives none
    TimeResolution resolution;
    std::int64_t offset_seconds = 0;
  };
  // A record kept while looking ahead for a time, with its own copy of the data.
  struct Kept {
    CaptureRecord record;
    std::vector<std::byte> data;
  };
  enum class Block { End, CutOff, Section, Interface, Packet, Other };

  PcapngInput() = default;

  // The next packet as the file has it, without borrowing a time.
  Result<std::optional<CaptureRecord>, ReadError> next_packet(InputStream& stream);
  // Reads the block at the stream's position; a packet fills `record`.
  Result<Block, ReadError> read_block(InputStream& stream, CaptureRecord& record);
  Result<Block, ReadError> read_section(std::span<const std::byte> block, std::uint64_t at);
  Result<Block, ReadError> read_interface(std::span<const std::byte> block, std::uint64_t at);
  Result<Block, ReadError> read_packet(std::uint32_t type, std::span<const std::byte> block,
                                       std::uint64_t at, CaptureRecord& record);
  // Reads through a tail of zeros, from `at` where a block should start,
  // and whatever follows them to the end of the file: CutOff, or an Input
  // error when a block starts after them.
  Result<Block, ReadError> zeros_to_end(InputStream& stream, std::uint64_t at);
  // Ends the file inside a block of `type`, read whole or not.
  Block cut_inside(std::uint32_t type, bool read_whole);
  // Hands out the first kept record, its data valid until the next call.
  std::optional<CaptureRecord> take_kept();

  std::endian order_ = std::endian::little;
  std::vector<Interface> interfaces_;  // of the current section
  bool skipping_ = false;              // the current section is of a version not read
  LinkType first_link_ = LinkType::Ethernet;
  std::optional<Timestamp> last_time_;  // of the latest packet with a time
  std::deque<Kept> kept_;
  Kept handed_;  // the kept record handed out last
  CutInside cut_inside_ = CutInside::Nothing;
  bool ended_ = false;
  ZeroTail zero_tail_;
  std::uint64_t skipped_sections_ = 0;
  std::string skipped_version_;
  OverSnapLength over_snap_length_;
};

}  // namespace qps::input
