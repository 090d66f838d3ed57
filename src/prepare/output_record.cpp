/*
 * Turns UDP datagrams into the bytes of a classic capture and sends them to a descriptor.
 * append_record() builds new headers in a zeroed array instead of copying the frame's own, so
 * fields it does not set stay zero. OutputWriter collects the file header and the records in one
 * buffer, which write() passes to flush() once it is large enough. No destructor writes the rest,
 * so the caller must end with flush() or the last records are lost.
 */
#include "prepare/output_record.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/write_all.hpp"
#include "prepare/ip_checksum.hpp"

namespace qps::prepare {

namespace {

// A threshold, not a limit: the buffer passes it by up to one record before write() empties it.
constexpr std::size_t WRITE_BUFFER_SIZE = std::size_t{256} * 1024;
constexpr std::uint32_t LINKTYPE_NULL = 0;
constexpr std::uint32_t FAMILY_INET = 2;
constexpr std::uint32_t OUTPUT_SNAPLEN = 65535;

void put_le32(std::byte* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFFu);
}

void put_le16(std::byte* at, std::uint32_t value) {
  at[0] = static_cast<std::byte>(value & 0xFFu);
  at[1] = static_cast<std::byte>((value >> 8) & 0xFFu);
}

void put_be16(std::byte* at, std::uint32_t value) {
  at[0] = static_cast<std::byte>((value >> 8) & 0xFFu);
  at[1] = static_cast<std::byte>(value & 0xFFu);
}

// The IPv4 address an output header carries for one side of the datagram.
std::array<std::uint8_t, 4> output_address(bool ipv6, const std::array<std::uint8_t, 16>& address) {
  // An IPv4 address sits in the first four of the sixteen bytes.
  if (!ipv6) return {address[0], address[1], address[2], address[3]};
  constexpr std::array<std::uint8_t, 12> MAPPED_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(MAPPED_PREFIX.begin(), MAPPED_PREFIX.end(), address.begin())) {
    return {address[12], address[13], address[14], address[15]};
  }
  return {0, 0, 0, 0};
}

}  // namespace

void append_file_header(std::vector<std::byte>& out, Precision precision) {
  std::array<std::byte, FILE_HEADER_LEN> header{};
  put_le32(&header[0], precision == Precision::Nanoseconds ? 0xA1B23C4Du : 0xA1B2C3D4u);
  // Format version 2.4. Bytes 8 to 15, the zone and accuracy fields, stay zero.
  put_le16(&header[4], 2);
  put_le16(&header[6], 4);
  put_le32(&header[16], OUTPUT_SNAPLEN);
  put_le32(&header[20], LINKTYPE_NULL);
  out.insert(out.end(), header.begin(), header.end());
}

void append_record(std::vector<std::byte>& out, const Timestamp& time,
                   const UdpDatagram& datagram) {
  const std::size_t payload = datagram.payload.size();
  // Counts the 32 header bytes too: a 7-byte payload gives 39.
  const auto caplen = static_cast<std::uint32_t>(HEADER_STRIP_LEN + payload);
  // The record header and the headers the replay cuts, built in place and
  // appended in one piece.
  std::array<std::byte, RECORD_HEADER_LEN + HEADER_STRIP_LEN> headers{};
  // Classic captures hold 32-bit seconds.
  put_le32(&headers[0], static_cast<std::uint32_t>(time.seconds));
  // Written without conversion, so the fraction must already be in the unit the file header's
  // magic announces.
  put_le32(&headers[4], time.fraction);
  put_le32(&headers[8], caplen);
  put_le32(&headers[12], caplen);
  put_le32(&headers[RECORD_HEADER_LEN], FAMILY_INET);

  std::byte* ip = &headers[RECORD_HEADER_LEN + 4];
  // Version 4 and a header of five 32-bit words, 20 bytes without options.
  ip[0] = std::byte{0x45};
  // 20 bytes of IPv4 header and 8 of UDP: a 7-byte payload gives 35. The field has 16 bits, which
  // is why the payload's size is bounded.
  put_be16(ip + 2, static_cast<std::uint32_t>(28 + payload));
  ip[8] = std::byte{64};  // time to live
  ip[9] = std::byte{17};  // UDP
  const auto source = output_address(datagram.addresses.ipv6, datagram.addresses.source);
  const auto destination = output_address(datagram.addresses.ipv6, datagram.addresses.destination);
  for (std::size_t i = 0; i < 4; ++i) {
    ip[12 + i] = static_cast<std::byte>(source[i]);
    ip[16 + i] = static_cast<std::byte>(destination[i]);
  }
  // Must come after every other IPv4 field is set and while the checksum's own two bytes are still
  // zero, since the sum covers both.
  put_be16(ip + 10, ipv4_header_checksum(std::span<const std::byte>(ip, 20)));
  std::byte* udp = ip + 20;
  put_be16(udp, datagram.source_port);
  put_be16(udp + 2, datagram.destination_port);
  put_be16(udp + 4, static_cast<std::uint32_t>(8 + payload));
  // A zero UDP checksum means none, which IPv4 allows.
  out.insert(out.end(), headers.begin(), headers.end());
  out.insert(out.end(), datagram.payload.begin(), datagram.payload.end());
}

OutputWriter::OutputWriter(int fd, Precision precision) : fd_(fd) {
  // Room for a buffer just below the threshold plus one largest record, so that appending need not
  // reallocate.
  buffer_.reserve(WRITE_BUFFER_SIZE + RECORD_HEADER_LEN + HEADER_STRIP_LEN + MAX_OUTPUT_PAYLOAD);
  append_file_header(buffer_, precision);
}

Result<void, IoError> OutputWriter::write(const Timestamp& time, const UdpDatagram& datagram) {
  append_record(buffer_, time, datagram);
  if (buffer_.size() < WRITE_BUFFER_SIZE) return {};
  return flush();
}

Result<void, IoError> OutputWriter::flush() {
  auto written = write_all(
      fd_, std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()));
  // Emptied even when the write failed: a later flush() does not retry those bytes.
  buffer_.clear();
  return written;
}

}  // namespace qps::prepare
