#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace qps::testing {

// Byte order and timestamp resolution: the four variants of a classic capture.
struct CaptureFormat {
  std::endian order = std::endian::little;
  bool nanoseconds = false;
};

// The file header's fields after the magic number.
struct CaptureHeader {
  std::uint16_t version_major = 2;
  std::uint16_t version_minor = 4;
  std::int32_t thiszone = 0;
  std::uint32_t sigfigs = 0;
  std::uint32_t snaplen = 65535;
  std::uint32_t linktype = 1;
};

// Writes a classic capture file into memory, as a capturing tool would, in
// any of the four variants. Record headers can claim any length, so tests
// can cut, corrupt or overstate what follows.
class CaptureWriter {
 public:
  // Starts with the file header.
  explicit CaptureWriter(CaptureFormat format = {}, const CaptureHeader& header = {});

  // A record header alone: `caplen` claims what it likes, no data follows.
  CaptureWriter& record_header(std::uint32_t ts_sec, std::uint32_t ts_subsec, std::uint32_t caplen,
                               std::uint32_t origlen);
  // A whole record: its header (caplen the size of `data`; origlen the same
  // unless given) and `data`.
  CaptureWriter& record(std::uint32_t ts_sec, std::uint32_t ts_subsec, std::string_view data,
                        std::optional<std::uint32_t> origlen = std::nullopt);
  // Bytes as they stand, for what no well-formed file holds.
  CaptureWriter& raw(std::string_view bytes);

  const std::string& bytes() const { return bytes_; }
  // Hands over what was written so far and goes on with an empty buffer in
  // the same format, so a large file can be written piece by piece.
  std::string take();

 private:
  void put16(std::uint16_t value);
  void put32(std::uint32_t value);

  std::endian order_;
  std::string bytes_;
};

// Writes a pcapng file into memory, block by block, as capture tools do;
// each section in its own byte order. Lengths and options can be set as
// they should be or as they should not, so tests can damage the file.
class PcapngWriter {
 public:
  // Starts with a section header in `order`.
  explicit PcapngWriter(std::endian order = std::endian::little);

  // A new section header in `order`, with version major.minor.
  PcapngWriter& section(std::endian order, std::uint16_t major = 1, std::uint16_t minor = 0);
  // An interface description: link type, snap length (0: none) and the
  // options that say how its packets' times count: if_tsresol as stored,
  // if_tsoffset in seconds.
  PcapngWriter& interface(std::uint16_t linktype, std::uint32_t snaplen = 0,
                          std::optional<std::uint8_t> time_resolution = std::nullopt,
                          std::optional<std::int64_t> time_offset = std::nullopt);
  // An enhanced packet block; the original length is the data's unless given.
  PcapngWriter& enhanced_packet(std::uint32_t interface, std::uint64_t time_units,
                                std::string_view data,
                                std::optional<std::uint32_t> original_length = std::nullopt);
  PcapngWriter& simple_packet(std::string_view data,
                              std::optional<std::uint32_t> original_length = std::nullopt);
  PcapngWriter& obsolete_packet(std::uint16_t interface, std::uint64_t time_units,
                                std::string_view data);
  // A block of any type with `body` (padded to 4 bytes) between its lengths.
  PcapngWriter& block(std::uint32_t type, std::string_view body);
  // Bytes as they stand, for what no well-formed file holds.
  PcapngWriter& raw(std::string_view bytes);

  const std::string& bytes() const { return bytes_; }

 private:
  std::string field16(std::uint16_t value) const;
  std::string field32(std::uint32_t value) const;
  std::string field64(std::uint64_t value) const;
  std::string option(std::uint16_t code, std::string_view value) const;

  std::endian order_;
  std::string bytes_;
};

// One record of a test capture for the tool: what the pass reads as the
// captured bytes.
struct TestRecord {
  std::string bytes;
};

// A record whose payload (what follows the 32 stripped bytes) is `payload`.
TestRecord record_with_payload(const std::string& payload);

// A little-endian, microsecond capture holding `records`, one second apart.
std::string capture_bytes(const std::vector<TestRecord>& records);

}  // namespace qps::testing
