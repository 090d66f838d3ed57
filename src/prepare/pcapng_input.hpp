#pragma once

// The pcapng format: sections in either byte order, each with interfaces
// of their own link type, time resolution and time offset, and their
// packets in enhanced, simple or (obsolete) packet blocks. Other blocks
// are skipped.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "format/link_type.hpp"
#include "format/timestamp.hpp"
#include "prepare/capture_record.hpp"
#include "prepare/input_stream.hpp"
#include "prepare/prepare_error.hpp"

namespace qps::prepare {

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
// whatever interface they came from. Errors name `name`, which must outlive
// the reader. Times come in nanoseconds.
class PcapngInput {
 public:
  // Reads the blocks at the start of `stream` up to the first interface
  // description. Fails with an Input error for a file damaged or cut off
  // before it, or with none; with a LinkType error for an interface of a
  // link type the companion does not decode.
  static Result<PcapngInput, PrepareError> open(InputStream& stream, const std::string& name);

  // The link type of the first interface.
  LinkType first_link() const { return first_link_; }

  // The next packet, or nullopt at the end of the file. A file cut off
  // inside its last block ends there (see cut_off()). Fails with an Input
  // error for a damaged block, a LinkType error for a later interface of a
  // link type the companion does not decode.
  Result<std::optional<CaptureRecord>, PrepareError> next(InputStream& stream);

  bool cut_off() const { return cut_off_; }
  const OverSnapLength& over_snap_length() const { return over_snap_length_; }

 private:
  struct Interface {
    LinkType link = LinkType::Ethernet;
    std::uint32_t cut_at = 0;  // its snap length, or the largest when it gives none
    TimeResolution resolution;
    std::int64_t offset_seconds = 0;
  };
  enum class Block { End, CutOff, Section, Interface, Packet, Other };

  explicit PcapngInput(const std::string& name) : name_(&name) {}

  // Reads the block at the stream's position; a packet fills `record`.
  Result<Block, PrepareError> read_block(InputStream& stream, CaptureRecord& record);
  Result<Block, PrepareError> read_section(std::span<const std::byte> block, std::uint64_t at);
  Result<Block, PrepareError> read_interface(std::span<const std::byte> block, std::uint64_t at);
  Result<Block, PrepareError> read_packet(std::uint32_t type, std::span<const std::byte> block,
                                          std::uint64_t at, CaptureRecord& record);
  PrepareError damaged(const char* what, std::uint64_t at, const std::string& cause) const;

  const std::string* name_;
  std::endian order_ = std::endian::little;
  std::vector<Interface> interfaces_;  // of the current section
  LinkType first_link_ = LinkType::Ethernet;
  bool cut_off_ = false;
  bool ended_ = false;
  OverSnapLength over_snap_length_;
};

}  // namespace qps::prepare
