/*
 * Builds classic pcap and pcapng captures as byte strings in memory. Both writers append to a
 * buffer of their own and encode numbers through one shared helper, in the byte order the writer
 * holds at that moment. The constructors emit the file or section header, so records or blocks can
 * follow directly. The pcapng methods assemble a body and leave framing and padding to block().
 * Values are not checked against each other, which lets tests build malformed files.
 */
#include "support/capture_writer.hpp"

#include <utility>

#include "format/byte_order.hpp"
#include "format/capture_format.hpp"

namespace qps::testing {

CaptureWriter::CaptureWriter(CaptureFormat format, const CaptureHeader& header)
    : order_(format.order) {
  // The magic goes out in the chosen byte order like the other fields, so a reader can tell the
  // order from how its bytes lie. The whole header takes 24 bytes.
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

// The byte order stays and no file header is written again, so the pieces taken in turn join into
// one capture.
std::string CaptureWriter::take() { return std::exchange(bytes_, {}); }

namespace {

// `value` in `order`, as bytes of a string.
template <std::unsigned_integral T>
std::string field(T value, std::endian order) {
  std::string out(sizeof value, '\0');
  store(reinterpret_cast<std::byte*>(out.data()), value, order);
  return out;
}

}  // namespace

void CaptureWriter::put16(std::uint16_t value) { bytes_ += field(value, order_); }

void CaptureWriter::put32(std::uint32_t value) { bytes_ += field(value, order_); }

PcapngWriter::PcapngWriter(std::endian order) : order_(order) { section(order); }

std::string PcapngWriter::field16(std::uint16_t value) const { return field(value, order_); }

std::string PcapngWriter::field32(std::uint32_t value) const { return field(value, order_); }

std::string PcapngWriter::field64(std::uint64_t value) const { return field(value, order_); }

std::string PcapngWriter::option(std::uint16_t code, std::string_view value) const {
  // The length field holds the unpadded size. Code and length fill 4 bytes themselves, so padding
  // the whole string also aligns the value: a 1-byte value makes 5 bytes, padded to 8.
  std::string out = field16(code) + field16(static_cast<std::uint16_t>(value.size()));
  out += value;
  out.resize((out.size() + 3) / 4 * 4, '\0');
  return out;
}

PcapngWriter& PcapngWriter::block(std::uint32_t type, std::string_view body) {
  std::string padded(body);
  padded.resize((padded.size() + 3) / 4 * 4, '\0');
  // The 12 bytes are the type and the two copies of the length. A 5-byte body is padded to 8 and
  // gives a length of 20.
  const auto length = static_cast<std::uint32_t>(12 + padded.size());
  bytes_ += field32(type) + field32(length) + padded + field32(length);
  return *this;
}

PcapngWriter& PcapngWriter::raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

PcapngWriter& PcapngWriter::section(std::endian order, std::uint16_t major, std::uint16_t minor) {
  // Must come before the fields below are built, since they and the block's framing are encoded in
  // this order.
  order_ = order;
  // All ones in the section length means it is unspecified; the blocks to come are not known yet.
  return block(PCAPNG_SECTION_HEADER, field32(PCAPNG_BYTE_ORDER_MAGIC) + field16(major) +
                                          field16(minor) + field64(~std::uint64_t{0}));
}

PcapngWriter& PcapngWriter::interface(std::uint16_t linktype, std::uint32_t snaplen,
                                      std::optional<std::uint8_t> time_resolution,
                                      std::optional<std::int64_t> time_offset) {
  std::string body = field16(linktype) + field16(0) + field32(snaplen);
  if (time_resolution)
    body +=
        option(PCAPNG_OPTION_TIME_RESOLUTION, std::string(1, static_cast<char>(*time_resolution)));
  if (time_offset)
    body += option(PCAPNG_OPTION_TIME_OFFSET, field64(static_cast<std::uint64_t>(*time_offset)));
  // The end marker is written only after a real option; without options the body stays at its 8
  // fixed bytes.
  if (time_resolution || time_offset) body += option(PCAPNG_OPTION_END, {});
  return block(PCAPNG_INTERFACE, body);
}

PcapngWriter& PcapngWriter::enhanced_packet(std::uint32_t interface, std::uint64_t time_units,
                                            std::string_view data,
                                            std::optional<std::uint32_t> original_length) {
  const auto caplen = static_cast<std::uint32_t>(data.size());
  // The high half of the time comes first in either byte order: 0x100000002 is written as 1, then
  // 2.
  std::string body = field32(interface) + field32(static_cast<std::uint32_t>(time_units >> 32)) +
                     field32(static_cast<std::uint32_t>(time_units & 0xFFFFFFFFu)) +
                     field32(caplen) + field32(original_length.value_or(caplen));
  body += data;
  return block(PCAPNG_ENHANCED_PACKET, body);
}

PcapngWriter& PcapngWriter::simple_packet(std::string_view data,
                                          std::optional<std::uint32_t> original_length) {
  // This block type has no captured-length field, so an overstated original length is not offset
  // by a true count beside it.
  std::string body = field32(original_length.value_or(static_cast<std::uint32_t>(data.size())));
  body += data;
  return block(PCAPNG_SIMPLE_PACKET, body);
}

PcapngWriter& PcapngWriter::obsolete_packet(std::uint16_t interface, std::uint64_t time_units,
                                            std::string_view data) {
  const auto caplen = static_cast<std::uint32_t>(data.size());
  // Unlike in the enhanced block, the interface number takes only 16 bits here, and both lengths
  // are the data's.
  std::string body = field16(interface) + field16(0xFFFF) +
                     field32(static_cast<std::uint32_t>(time_units >> 32)) +
                     field32(static_cast<std::uint32_t>(time_units & 0xFFFFFFFFu)) +
                     field32(caplen) + field32(caplen);
  body += data;
  return block(PCAPNG_OBSOLETE_PACKET, body);
}

TestRecord record_with_payload(const std::string& payload) {
  // Stand-ins for a 4-byte link header, an IPv4 and a UDP header.
  return {std::string(HEADER_STRIP_LEN, '\x45') + payload};
}

std::string capture_bytes(const std::vector<TestRecord>& records) {
  CaptureHeader header;
  header.linktype = 0;  // null/loopback link layer
  CaptureWriter writer({}, header);
  // Each record takes the next second, so timestamps rise strictly; with no records only the file
  // header remains.
  std::uint32_t second = 1700000000;
  for (const TestRecord& record : records) writer.record(second++, 0, record.bytes);
  return writer.take();
}

}  // namespace qps::testing
