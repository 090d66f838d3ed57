#pragma once

// The header before every record of a classic file: its time and its two
// lengths, four 32-bit fields in the file's byte order. Inline: the
// replay's reader and the recorder run it once per record.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/byte_order.hpp"
#include "format/capture_format.hpp"

namespace qps {

// One record header. `ts_subsec` is in the unit the file's magic names;
// `caplen` bytes follow the header in the file, `origlen` were on the wire.
struct RecordHeader {
  std::uint32_t ts_sec = 0;
  std::uint32_t ts_subsec = 0;
  std::uint32_t caplen = 0;
  std::uint32_t origlen = 0;

  friend bool operator==(const RecordHeader&, const RecordHeader&) = default;
};

// Where each field sits in the header; the struct has the file's layout.
inline constexpr std::size_t RECORD_TS_SEC_OFFSET = 0;
inline constexpr std::size_t RECORD_TS_SUBSEC_OFFSET = 4;
inline constexpr std::size_t RECORD_CAPLEN_OFFSET = 8;
inline constexpr std::size_t RECORD_ORIGLEN_OFFSET = 12;
static_assert(sizeof(RecordHeader) == RECORD_HEADER_LEN);
static_assert(offsetof(RecordHeader, ts_sec) == RECORD_TS_SEC_OFFSET);
static_assert(offsetof(RecordHeader, ts_subsec) == RECORD_TS_SUBSEC_OFFSET);
static_assert(offsetof(RecordHeader, caplen) == RECORD_CAPLEN_OFFSET);
static_assert(offsetof(RecordHeader, origlen) == RECORD_ORIGLEN_OFFSET);

// The header at `at` (RECORD_HEADER_LEN bytes, any alignment) of a file in
// byte order `order`. One 16-byte load, then a swap of each field for a
// file of the other order, which is rare.
inline RecordHeader decode_record_header(const std::byte* at, std::endian order) {
  RecordHeader header;
  std::memcpy(&header, at, sizeof header);
  if (order != std::endian::native) [[unlikely]] {
    header.ts_sec = byte_swap(header.ts_sec);
    header.ts_subsec = byte_swap(header.ts_subsec);
    header.caplen = byte_swap(header.caplen);
    header.origlen = byte_swap(header.origlen);
  }
  return header;
}

// Stores `header` at `at` (RECORD_HEADER_LEN bytes, any alignment) in byte
// order `order`.
inline void encode_record_header(std::byte* at, const RecordHeader& header, std::endian order) {
  store(at + RECORD_TS_SEC_OFFSET, header.ts_sec, order);
  store(at + RECORD_TS_SUBSEC_OFFSET, header.ts_subsec, order);
  store(at + RECORD_CAPLEN_OFFSET, header.caplen, order);
  store(at + RECORD_ORIGLEN_OFFSET, header.origlen, order);
}

}  // namespace qps
