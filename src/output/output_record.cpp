/*
 * Turns UDP datagrams into records of a little-endian classic capture and gathers them for a
 * descriptor. OutputWriter puts the file header in its buffer first, so it goes out with the first
 * flush. Each write goes through append_record to store_record_headers, which takes its time from
 * classic_time, and the resulting stamp comes back up to be counted. No destructor writes the
 * buffer out, so the caller must call flush() after the last record.
 */
#include "output/output_record.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/write_all.hpp"
#include "format/byte_order.hpp"
#include "format/link_type.hpp"
#include "format/network_constants.hpp"
#include "format/record_header.hpp"

namespace qps::output {

namespace {

constexpr std::uint32_t OUTPUT_SNAPLEN = 65535;
// Version in the high four bits, header length in 32-bit words in the low four: 0x45 for a 20-byte
// header.
constexpr std::uint8_t IPV4_VERSION_AND_LENGTH =
    IPV4_VERSION << 4 | IPV4_HEADER_LEN / IPV4_HEADER_WORD_LEN;
constexpr std::uint8_t TIME_TO_LIVE = 64;

// The IPv4 address an output header carries for one side of the datagram.
std::array<std::uint8_t, 4> output_address(bool ipv6, const std::array<std::uint8_t, 16>& address) {
  // An IPv4 address sits in the first four of the 16 bytes.
  if (!ipv6) return {address[0], address[1], address[2], address[3]};
  if (std::equal(IPV4_MAPPED_PREFIX.begin(), IPV4_MAPPED_PREFIX.end(), address.begin())) {
    return {address[12], address[13], address[14], address[15]};
  }
  return {0, 0, 0, 0};
}

}  // namespace

ClassicTime classic_time(const Timestamp& time, Precision precision) {
  constexpr std::uint32_t LATEST_SECOND = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t per_second = precision == Precision::Nanoseconds ? 1'000'000'000 : 1'000'000;
  Timestamp carried = time;
  // Only a damaged classic record holds a fraction of a second or more;
  // its whole seconds are the record's, not noise. The carry is said even
  // when the time it gives is then moved.
  const bool carry = time.fraction >= per_second && time.seconds <= std::int64_t{LATEST_SECOND};
  // The bound on the seconds keeps this addition from overflowing; a later time is moved to the
  // latest end anyway. At most 4294 seconds are added, from a full 32-bit count of microseconds.
  if (carry) {
    carried.seconds += time.fraction / per_second;
    carried.fraction = time.fraction % per_second;
  }
  // Judged after the carry, so {-1, 1000000} in microseconds becomes second 0 and fits.
  if (carried.seconds < 0) return ClassicTime{0, 0, TimeFit::RaisedToEarliest, carry};
  if (carried.seconds > std::int64_t{LATEST_SECOND}) {
    return ClassicTime{LATEST_SECOND, per_second - 1, TimeFit::LoweredToLatest, carry};
  }
  return ClassicTime{static_cast<std::uint32_t>(carried.seconds), carried.fraction, TimeFit::Fits,
                     carry};
}

void append_file_header(std::vector<std::byte>& out, Precision precision) {
  std::array<std::byte, FILE_HEADER_LEN> header{};
  encode_file_header(header.data(), precision, LINKTYPE_NULL, OUTPUT_SNAPLEN, std::endian::little);
  out.insert(out.end(), header.begin(), header.end());
}

ClassicTime store_record_headers(std::byte* out, const Timestamp& time, Precision precision,
                                 const UdpDatagram& datagram) {
  const std::size_t payload = datagram.payload.size();
  // Both lengths in the record header get this value, as the payload is stored whole.
  const auto caplen = static_cast<std::uint32_t>(HEADER_STRIP_LEN + payload);
  // Every field not stored below is 0.
  std::memset(out, 0, RECORD_HEADERS_LEN);
  const ClassicTime stamp = classic_time(time, precision);
  const RecordHeader header{
      .ts_sec = stamp.seconds, .ts_subsec = stamp.fraction, .caplen = caplen, .origlen = caplen};
  encode_record_header(out, header, std::endian::little);
  store_le(&out[RECORD_HEADER_LEN], FAMILY_INET);

  std::byte* ip = &out[RECORD_HEADER_LEN + LOOPBACK_HEADER_LEN];
  // The field has 16 bits: a payload of more than 65507 bytes would wrap it.
  const auto ip_length = static_cast<std::uint16_t>(IPV4_HEADER_LEN + UDP_HEADER_LEN + payload);
  ip[0] = std::byte{IPV4_VERSION_AND_LENGTH};
  store_be(ip + IPV4_TOTAL_LENGTH_OFFSET, ip_length);
  ip[IPV4_TIME_TO_LIVE_OFFSET] = std::byte{TIME_TO_LIVE};
  ip[IPV4_PROTOCOL_OFFSET] = std::byte{PROTOCOL_UDP};
  const auto source = output_address(datagram.addresses.ipv6, datagram.addresses.source);
  const auto destination = output_address(datagram.addresses.ipv6, datagram.addresses.destination);
  std::memcpy(ip + IPV4_SOURCE_OFFSET, source.data(), source.size());
  std::memcpy(ip + IPV4_DESTINATION_OFFSET, destination.data(), destination.size());
  // The header checksum from the fields rather than the bytes: the same
  // one's complement sum of the header's 16-bit words, for every datagram.
  std::uint32_t sum = (std::uint32_t{IPV4_VERSION_AND_LENGTH} << 8) + ip_length +
                      (std::uint32_t{TIME_TO_LIVE} << 8) + PROTOCOL_UDP;
  for (const auto& address : {source, destination}) {
    sum += (std::uint32_t{address[0]} << 8 | address[1]) +
           (std::uint32_t{address[2]} << 8 | address[3]);
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  // With zero addresses and no payload the sum is 0x4500 + 0x1C + 0x4000 + 0x11 = 0x852D, so
  // 0x7AD2 is stored.
  store_be(ip + IPV4_CHECKSUM_OFFSET, static_cast<std::uint16_t>(~sum & 0xFFFF));
  std::byte* udp = ip + IPV4_HEADER_LEN;
  store_be(udp + UDP_SOURCE_PORT_OFFSET, datagram.source_port);
  store_be(udp + UDP_DESTINATION_PORT_OFFSET, datagram.destination_port);
  store_be(udp + UDP_LENGTH_OFFSET, static_cast<std::uint16_t>(UDP_HEADER_LEN + payload));
  // A zero UDP checksum means none, which IPv4 allows.
  return stamp;
}

ClassicTime append_record(std::vector<std::byte>& out, const Timestamp& time, Precision precision,
                          const UdpDatagram& datagram) {
  // Built in place and appended in one piece.
  std::array<std::byte, RECORD_HEADERS_LEN> headers;
  // The array starts uninitialised; this call clears all of it before filling in fields.
  const ClassicTime stamp = store_record_headers(headers.data(), time, precision, datagram);
  // This may reallocate `out`, so the payload must not point into it.
  out.insert(out.end(), headers.begin(), headers.end());
  out.insert(out.end(), datagram.payload.begin(), datagram.payload.end());
  return stamp;
}

OutputWriter::OutputWriter(int fd, Precision precision) : fd_(fd), precision_(precision) {
  buffer_.reserve(WRITE_BUFFER_RESERVE);
  append_file_header(buffer_, precision);
}

// The record is buffered and its time counted before anything is written, so a failed write still
// leaves it in the counts.
Result<void, IoError> OutputWriter::write(const Timestamp& time, const UdpDatagram& datagram) {
  const ClassicTime stamp = append_record(buffer_, time, precision_, datagram);
  switch (stamp.fit) {
    case TimeFit::Fits:
      break;
    case TimeFit::RaisedToEarliest:
      ++raised_;
      break;
    case TimeFit::LoweredToLatest:
      ++lowered_;
      break;
  }
  if (stamp.carried) ++carried_;
  // Below this size there is still room for one more record of the largest kind within the
  // reserve.
  if (buffer_.size() < WRITE_BUFFER_SIZE) return {};
  return flush();
}

Result<void, IoError> OutputWriter::flush() {
  auto written = write_all(
      fd_, std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()));
  // Cleared after a failure too: those records are dropped, and a later flush does not send them
  // again.
  buffer_.clear();
  return written;
}

}  // namespace qps::output
