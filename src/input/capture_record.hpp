#pragma once

// What the source hands on: captured records, each with the link layer to
// decode it by, and what it noticed about them on the way.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "format/capture_format.hpp"
#include "format/link_type.hpp"
#include "format/timestamp.hpp"
#include "input/read_error.hpp"

namespace qps::input {

// One record of the input. `data` views the source's buffer and is valid
// until the next record is asked for.
struct CaptureRecord {
  LinkType link = LinkType::Ethernet;
  Timestamp time;  // in the source's precision
  // Whether `time` is the record's own. A pcapng simple packet block has
  // none and borrows a neighbour's (see PcapngInput::next()).
  bool timed = true;
  std::span<const std::byte> data;
  std::uint32_t original_length = 0;
};

// Records longer than the snap length their file (or their interface)
// gives: read only up to it, as capture tools read them.
struct OverSnapLength {
  std::uint64_t records = 0;
  std::uint32_t snap_length = 0;  // a classic file's; 0 for pcapng, where it is per interface
};

// What a capture cut off while it was written ends inside: a record (a
// classic one, or a pcapng packet block), or another pcapng block.
enum class CutInside {
  Nothing,  // not cut off
  Record,
  SectionHeader,
  InterfaceDescription,
  OtherBlock,  // of another type, one of a section skipped, or one whose type is cut off
};

// The bytes that end a pcapng file where a block should start, when they
// start with zeros, as a file whose writer stopped before all it wrote
// reached the disk has: the zeros, then any other bytes up to the end of
// the file, among which no block starts.
struct ZeroTail {
  std::uint64_t zeros = 0;
  std::uint64_t others = 0;
};

// Where records of a file or interface with `snap_length` are cut: there,
// or at the largest snap length when it gives none (0) or a larger one.
constexpr std::uint32_t cut_length(std::uint32_t snap_length) {
  return snap_length == 0 || snap_length > MAX_SNAPLEN ? MAX_SNAPLEN : snap_length;
}

// The refusal of a link type the companion does not decode, naming it, and
// what has it when `holder` is not empty ("interface 1 (at byte 96)").
ReadError unsupported_link_type(std::uint32_t linktype, const std::string& holder = {});

}  // namespace qps::input
