#pragma once

// The classic capture format as the replay reads it and the companion and
// the recorder write it. Every number of the format is defined here once,
// by name, for all three programs.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "format/byte_order.hpp"
#include "format/network_constants.hpp"
#include "format/timestamp.hpp"

namespace qps {

// The magic numbers of a classic file, in the writing host's byte order.
inline constexpr std::uint32_t MAGIC_MICROSECONDS = 0xA1B2C3D4;
inline constexpr std::uint32_t MAGIC_NANOSECONDS = 0xA1B23C4D;
// The type of a pcapng file's first block, the same in either byte order.
inline constexpr std::uint32_t PCAPNG_SECTION_HEADER = 0x0A0D0D0A;
// The other pcapng blocks the companion reads, and the section's byte-order
// magic, which tells the order of everything in the section.
inline constexpr std::uint32_t PCAPNG_INTERFACE = 1;
inline constexpr std::uint32_t PCAPNG_OBSOLETE_PACKET = 2;
inline constexpr std::uint32_t PCAPNG_SIMPLE_PACKET = 3;
inline constexpr std::uint32_t PCAPNG_ENHANCED_PACKET = 6;
inline constexpr std::uint32_t PCAPNG_BYTE_ORDER_MAGIC = 0x1A2B3C4D;
// Option codes: the end of the options, and an interface's time resolution
// and offset.
inline constexpr std::uint16_t PCAPNG_OPTION_END = 0;
inline constexpr std::uint16_t PCAPNG_OPTION_TIME_RESOLUTION = 9;
inline constexpr std::uint16_t PCAPNG_OPTION_TIME_OFFSET = 14;

// The version a classic file written by us carries.
inline constexpr std::uint16_t VERSION_MAJOR = 2;
inline constexpr std::uint16_t VERSION_MINOR = 4;

// The magic is the first field of a file, and tells how to read the rest.
inline constexpr std::size_t MAGIC_LEN = 4;
inline constexpr std::size_t FILE_HEADER_LEN = 24;
inline constexpr std::size_t RECORD_HEADER_LEN = 16;

// Bytes of the one buffer the replay reads a capture through: a record must
// fit in it whole, with its header.
inline constexpr std::size_t READER_CAPACITY = 65536;
// The longest record the replay sends.
inline constexpr std::size_t MAX_RECORD_LEN = READER_CAPACITY - RECORD_HEADER_LEN;

// Bytes cut from the front of every captured record before it is sent:
// what a record of a capture on a BSD loopback interface starts with, the
// loopback, IPv4 (without options) and UDP headers.
inline constexpr std::size_t HEADER_STRIP_LEN = 32;
static_assert(HEADER_STRIP_LEN == LOOPBACK_HEADER_LEN + IPV4_HEADER_LEN + UDP_HEADER_LEN);

// The largest snap length capture tools write: a record that claims more
// captured bytes than this is damaged.
inline constexpr std::uint32_t MAX_SNAPLEN = 262144;

// The largest payload the replay sends: its record limit less its cut.
inline constexpr std::size_t MAX_REPLAY_PAYLOAD = MAX_RECORD_LEN - HEADER_STRIP_LEN;

// How a classic file stores its fields and times.
struct ClassicVariant {
  std::endian order;
  Precision precision;
};

// The variant whose magic the first four bytes of a file hold, given as
// read in little-endian order; nullopt for any other value.
constexpr std::optional<ClassicVariant> classic_variant(std::uint32_t magic) {
  if (magic == MAGIC_MICROSECONDS)
    return ClassicVariant{std::endian::little, Precision::Microseconds};
  if (magic == MAGIC_NANOSECONDS)
    return ClassicVariant{std::endian::little, Precision::Nanoseconds};
  if (magic == byte_swap(MAGIC_MICROSECONDS)) {
    return ClassicVariant{std::endian::big, Precision::Microseconds};
  }
  if (magic == byte_swap(MAGIC_NANOSECONDS)) {
    return ClassicVariant{std::endian::big, Precision::Nanoseconds};
  }
  return std::nullopt;
}

// A classic file header, every field decoded in the file's byte order.
// `magic` holds the first four file bytes read little-endian: one of the two
// magic numbers for a little-endian file, byte-swapped for a big-endian one.
// No field is validated.
struct FileHeader {
  std::uint32_t magic;
  std::uint16_t version_major, version_minor;
  std::int32_t thiszone;
  std::uint32_t sigfigs, snaplen, linktype;
};

// The header at `at` (FILE_HEADER_LEN bytes) of a file in byte order
// `order`; the magic as read in little-endian order.
inline FileHeader decode_file_header(const std::byte* at, std::endian order) {
  return FileHeader{
      .magic = load_le<std::uint32_t>(at),
      .version_major = load<std::uint16_t>(at + 4, order),
      .version_minor = load<std::uint16_t>(at + 6, order),
      .thiszone = static_cast<std::int32_t>(load<std::uint32_t>(at + 8, order)),
      .sigfigs = load<std::uint32_t>(at + 12, order),
      .snaplen = load<std::uint32_t>(at + 16, order),
      .linktype = load<std::uint32_t>(at + 20, order),
  };
}

// The magic of a file with `precision`.
constexpr std::uint32_t classic_magic(Precision precision) {
  return precision == Precision::Nanoseconds ? MAGIC_NANOSECONDS : MAGIC_MICROSECONDS;
}

// Stores at `at` (FILE_HEADER_LEN bytes, any alignment) the header of a
// classic file in byte order `order`: the magic of `precision`, version
// VERSION_MAJOR.VERSION_MINOR, time zone and accuracy 0, `snaplen` and
// `linktype` (the whole link-type field).
inline void encode_file_header(std::byte* at, Precision precision, std::uint32_t linktype,
                               std::uint32_t snaplen, std::endian order) {
  store(at, classic_magic(precision), order);
  store(at + 4, VERSION_MAJOR, order);
  store(at + 6, VERSION_MINOR, order);
  store(at + 8, std::uint32_t{0}, order);
  store(at + 12, std::uint32_t{0}, order);
  store(at + 16, snaplen, order);
  store(at + 20, linktype, order);
}

// The last field of a classic file header holds more than the link type:
// the link type in its low 16 bits, then 10 reserved bits, a flag that a
// frame check sequence ends every frame, another reserved bit, and the
// length of that sequence in 16-bit words in the top 4 bits.
inline constexpr std::uint32_t LINKTYPE_FIELD_LINKTYPE = 0x0000FFFF;
inline constexpr std::uint32_t LINKTYPE_FIELD_RESERVED = 0x0BFF0000;
inline constexpr std::uint32_t LINKTYPE_FIELD_FCS_PRESENT = 0x04000000;
inline constexpr unsigned LINKTYPE_FIELD_FCS_SHIFT = 28;

struct LinkTypeField {
  std::uint32_t linktype = 0;
  std::uint32_t reserved = 0;  // bits a writer must leave 0: set, the header is damaged
  std::size_t fcs_length = 0;  // bytes after every frame; 0 when the field says none
};

constexpr LinkTypeField split_linktype_field(std::uint32_t field) {
  LinkTypeField split;
  split.linktype = field & LINKTYPE_FIELD_LINKTYPE;
  split.reserved = field & LINKTYPE_FIELD_RESERVED;
  if ((field & LINKTYPE_FIELD_FCS_PRESENT) != 0) {
    split.fcs_length = std::size_t{2} * (field >> LINKTYPE_FIELD_FCS_SHIFT);
  }
  return split;
}

}  // namespace qps
