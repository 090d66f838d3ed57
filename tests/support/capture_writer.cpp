#include "support/capture_writer.hpp"

#include <utility>

#include "format/capture_format.hpp"

namespace qps::testing {

CaptureWriter::CaptureWriter(CaptureFormat format, const CaptureHeader& header)
    : order_(format.order) {
  put32(format.nanoseconds ? MAGIC_NANOSECONDS : MAGIC_MICROSECONDS);
  put16(header.version_major);
  put16(header.version_minor);
  put32(static_cast<std::uint32_t>(header.thiszone));
  put32(header.sigfigs);
  put32(header.snaplen);
  put32(header.linktype);
}

CaptureWriter& CaptureWriter::record_header(std::uint32_t ts_sec, std::uint32_t ts_subsec,
                                            std::uint32_t caplen, std::uint32_t origlen) {
  put32(ts_sec);
  put32(ts_subsec);
  put32(caplen);
  put32(origlen);
  return *this;
}

CaptureWriter& CaptureWriter::record(std::uint32_t ts_sec, std::uint32_t ts_subsec,
                                     std::string_view data, std::optional<std::uint32_t> origlen) {
  const auto caplen = static_cast<std::uint32_t>(data.size());
  record_header(ts_sec, ts_subsec, caplen, origlen.value_or(caplen));
  return raw(data);
}

CaptureWriter& CaptureWriter::raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

std::string CaptureWriter::take() { return std::exchange(bytes_, {}); }

void CaptureWriter::put16(std::uint16_t value) {
  for (int i = 0; i < 2; ++i) {
    const int shift = order_ == std::endian::little ? 8 * i : 8 * (1 - i);
    bytes_ += static_cast<char>((value >> shift) & 0xFFu);
  }
}

void CaptureWriter::put32(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    const int shift = order_ == std::endian::little ? 8 * i : 8 * (3 - i);
    bytes_ += static_cast<char>((value >> shift) & 0xFFu);
  }
}

TestRecord record_with_payload(const std::string& payload) {
  // Stand-ins for a 4-byte link header, an IPv4 and a UDP header.
  return {std::string(HEADER_STRIP_LEN, '\x45') + payload};
}

std::string capture_bytes(const std::vector<TestRecord>& records) {
  CaptureHeader header;
  header.linktype = 0;  // null/loopback link layer
  CaptureWriter writer({}, header);
  std::uint32_t second = 1700000000;
  for (const TestRecord& record : records) writer.record(second++, 0, record.bytes);
  return writer.take();
}

}  // namespace qps::testing
