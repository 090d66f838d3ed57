/*
 * Checks output records against independently built frames, against a checksum taken over the
 * bytes, and by reading a written file back the way the replay does. Most tests build a raw IP
 * frame, turn it into a UdpDatagram with datagram_of and look at the bytes that append_record
 * produces. The checksum test fills in its datagrams by hand, and the reader test goes through
 * OutputWriter and a real file. The last test runs a table of times through both precisions.
 */
#include "output/output_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>

#include "format/byte_order.hpp"
#include "output/ip_checksum.hpp"
#include "support/frame_builder.hpp"
#include "support/replayed_capture.hpp"
#include "support/temp_dir.hpp"

namespace qps::output {
namespace {

using testing::Bytes;

// The datagram of a raw IPv4 or IPv6 frame that holds UDP straight after
// its IP header, as the decoder would find it.
UdpDatagram datagram_of(const Bytes& frame) {
  // The payload is a view into `frame`, so the frame must outlive the datagram returned.
  UdpDatagram datagram;
  const bool ipv6 = (std::to_integer<unsigned>(frame[0]) >> 4) == 6;
  // IPv4 gives its header length in 4-byte words in the low four bits: 0x45 means 5 * 4 = 20
  // bytes. The IPv6 header is always 40.
  const std::size_t ip_header = ipv6 ? 40 : 4 * (std::to_integer<std::size_t>(frame[0]) & 0x0F);
  // The source address starts at byte 12 in IPv4 and byte 8 in IPv6, with the destination right
  // behind it in both.
  const std::size_t address_at = ipv6 ? 8 : 12;
  const std::size_t address_len = ipv6 ? 16 : 4;
  datagram.addresses.ipv6 = ipv6;
  for (std::size_t i = 0; i < address_len; ++i) {
    datagram.addresses.source[i] = std::to_integer<std::uint8_t>(frame[address_at + i]);
    datagram.addresses.destination[i] =
        std::to_integer<std::uint8_t>(frame[address_at + address_len + i]);
  }
  // The UDP header opens with the source port, then the destination port, each two bytes in
  // network order.
  datagram.source_port = load_be<std::uint16_t>(&frame[ip_header]);
  datagram.destination_port = load_be<std::uint16_t>(&frame[ip_header + 2]);
  // The payload starts after the 8 bytes of UDP header.
  datagram.payload = std::span(frame).subspan(ip_header + 8);
  datagram.payload_offset = ip_header + 8;
  return datagram;
}

TEST(OutputRecord, HeadersAreValidAndExactlyWhatTheReplayCuts) {
  const Bytes payload = testing::bytes_of("pose 42");
  const Bytes frame = testing::ipv4({.source = "198.18.7.9", .destination = "198.19.0.3"},
                                    testing::udp(40000, 9763, payload));
  Bytes out;
  EXPECT_EQ(TimeFit::Fits, append_record(out, Timestamp{1700000000, 123456},
                                         Precision::Microseconds, datagram_of(frame))
                               .fit);
  // 16 bytes of record header, then 32 that the replay cuts: 4 of family, 20 of IPv4 and 8 of UDP.
  // The 7 bytes of payload make it 55.
  ASSERT_EQ(16 + 32 + payload.size(), out.size());
  // Family AF_INET in the writer's little-endian order.
  EXPECT_EQ((Bytes{std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0}}),
            Bytes(out.begin() + 16, out.begin() + 20));
  // An IPv4 header equal to a correct one with our fixed fields, then UDP.
  const Bytes expected_ip =
      testing::ipv4({.source = "198.18.7.9", .destination = "198.19.0.3", .identification = 0},
                    testing::udp(40000, 9763, payload));
  // Compared up to the end of the record, so this covers the lengths, the header checksum, the UDP
  // header and the payload at once.
  EXPECT_EQ(expected_ip, Bytes(out.begin() + 20, out.end()));
}

// The header checksum is summed from the fields: it must equal the one
// summed over the header's bytes, also where the sum carries over 16 bits
// several times and where it folds to 0xFFFF (a checksum of 0).
TEST(OutputRecord, HeaderChecksumIsTheOneOfTheBytes) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 4> source, destination;
    std::size_t payload;
  };
  // The fixed fields of an empty datagram sum to 0x852D, and 0x7AD2 as the destination's first
  // word brings that to exactly 0xFFFF, so 0 is stored. One payload byte more makes it 0x10000,
  // which folds to 1 and stores 0xFFFE. Changing the time to live or another fixed field moves
  // that edge, and these two rows must then get a new address.
  const Case cases[] = {
      {"all zero, empty", {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
      {"all ones, largest", {255, 255, 255, 255}, {255, 255, 255, 255}, MAX_REPLAY_PAYLOAD},
      {"a sum of exactly 0xFFFF", {0, 0, 0, 0}, {0x7A, 0xD2, 0, 0}, 0},
      {"one past it", {0, 0, 0, 0}, {0x7A, 0xD2, 0, 0}, 1},
      {"loopback, 1 KiB", {127, 0, 0, 1}, {127, 0, 0, 1}, 1024},
      {"ordinary", {198, 18, 7, 9}, {198, 19, 0, 3}, 977},
  };
  // Long enough for the largest row; each row takes its payload from the front.
  const Bytes payload(MAX_REPLAY_PAYLOAD, std::byte{0x5A});
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    UdpDatagram datagram;
    std::copy(row.source.begin(), row.source.end(), datagram.addresses.source.begin());
    std::copy(row.destination.begin(), row.destination.end(),
              datagram.addresses.destination.begin());
    datagram.payload = std::span(payload).first(row.payload);
    std::array<std::byte, RECORD_HEADERS_LEN> headers{};
    // Only the headers are needed, since the checksum does not cover the payload.
    store_record_headers(headers.data(), {}, Precision::Nanoseconds, datagram);
    std::array<std::byte, IPV4_HEADER_LEN> ip{};
    // The IPv4 header stands behind the record header and the 4-byte family.
    std::copy_n(headers.begin() + RECORD_HEADER_LEN + LOOPBACK_HEADER_LEN, ip.size(), ip.begin());
    const std::uint16_t stored = load_be<std::uint16_t>(&ip[10]);
    // ipv4_header_checksum expects 0 in the checksum field, so the stored value is read first and
    // then cleared.
    ip[10] = ip[11] = std::byte{0};
    EXPECT_EQ(ipv4_header_checksum(ip), stored);
  }
}

// Only the source address is checked here; the destination goes through the same output_address.
TEST(OutputRecord, Ipv6AddressesBecomeIpv4WhenMapped) {
  struct Row {
    const char* source;
    std::array<std::uint8_t, 4> expected;
  };
  // The first address has the ::ffff: prefix and keeps its last four bytes; the second has no IPv4
  // form and becomes 0.0.0.0.
  const Row rows[] = {{"::ffff:198.18.0.77", {198, 18, 0, 77}}, {"2001:db8::1", {0, 0, 0, 0}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    const Bytes frame =
        testing::ipv6({.source = row.source}, testing::udp(1, 2, testing::bytes_of("x")));
    Bytes out;
    append_record(out, {}, Precision::Microseconds, datagram_of(frame));
    // The IPv4 header starts at byte 20, after 16 of record header and 4 of family, and its source
    // address 12 bytes further on.
    EXPECT_EQ(row.expected,
              (std::array<std::uint8_t, 4>{std::to_integer<std::uint8_t>(out[20 + 12]),
                                           std::to_integer<std::uint8_t>(out[20 + 13]),
                                           std::to_integer<std::uint8_t>(out[20 + 14]),
                                           std::to_integer<std::uint8_t>(out[20 + 15])}));
  }
}

// Covers the smallest and the largest payload, and a fraction one below a whole second, which must
// come back without a carry.
TEST(OutputRecord, TheReplaysReaderSeesThePayloadsAndTimestamps) {
  const testing::TempDir folder;
  const std::filesystem::path path = folder.path() / "out.pcap";
  const Bytes big(MAX_REPLAY_PAYLOAD, std::byte{0x5A});
  const Bytes frames[] = {testing::ipv4({}, testing::udp(1, 2, {})),
                          testing::ipv4({}, testing::udp(1, 2, testing::bytes_of("abc")))};
  {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    OutputWriter writer(fd.get(), Precision::Nanoseconds);
    for (const Bytes& frame : frames) ASSERT_TRUE(writer.write({5, 999999999}, datagram_of(frame)));
    // Takes the first frame's addresses and ports and swaps in the largest payload, which stays a
    // view of `big`.
    UdpDatagram largest = datagram_of(frames[0]);
    largest.payload = big;
    ASSERT_TRUE(writer.write({6, 1}, largest));
    // Without this, records still in the buffer would be missing from the file, as the writer does
    // not flush when it is destroyed.
    ASSERT_TRUE(writer.flush());
  }
  const testing::ReplayedCapture capture = testing::read_as_replayed(path);
  // Stops the test when the reader refuses the file, as the checks below would then say nothing
  // useful.
  ASSERT_EQ("", capture.refusal);
  EXPECT_FALSE(capture.cut_short);
  EXPECT_EQ(MAGIC_NANOSECONDS, capture.header.magic);
  EXPECT_EQ(0u, capture.header.linktype);
  std::vector<std::size_t> payload_sizes;
  std::vector<std::uint32_t> fractions;
  for (const testing::ReplayedRecord& record : capture.records) {
    // The reader returns each record with its headers, so their length is taken off to leave the
    // payload's.
    payload_sizes.push_back(record.data.size() - HEADER_STRIP_LEN);
    fractions.push_back(record.ts_subsec);
  }
  // The order matters as well: records must come back as they were written.
  EXPECT_EQ((std::vector<std::size_t>{0, 3, MAX_REPLAY_PAYLOAD}), payload_sizes);
  EXPECT_EQ((std::vector<std::uint32_t>{999999999, 999999999, 1}), fractions);
}

// A classic record holds unsigned 32-bit seconds: a time outside them is
// moved to the nearest end and said to be, never written wrapped; a
// fraction of a whole second or more is carried into the seconds and said
// to be, also when the time it gives is then moved.
TEST(OutputRecord, TimesAClassicRecordCannotHoldGoToItsNearestEnd) {
  // Held in 64 bits so that LATEST + 1 is a real later second and does not wrap to 0.
  constexpr std::int64_t LATEST = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    Timestamp time;
    Precision precision;
    std::uint32_t seconds, fraction;
    TimeFit fit;
    bool carried;
  };
  // The expected fraction at the latest end depends on the precision: 999999 or 999999999. In the
  // carried rows, 2500000 microseconds are 2 s and 500000, so 1700000000 becomes 1700000002, and
  // 4294967295 nanoseconds are 4 s and 294967295, so 5 becomes 9. {LATEST, 1000000} lands one
  // second too late and is lowered, while {-5, 2000000} only gets to -3 and is raised to 0.
  const Case cases[] = {
      {"the epoch", {0, 0}, Precision::Microseconds, 0, 0, TimeFit::Fits, false},
      {"the last second",
       {LATEST, 999999},
       Precision::Microseconds,
       4294967295u,
       999999,
       TimeFit::Fits,
       false},
      {"one second later, in microseconds",
       {LATEST + 1, 0},
       Precision::Microseconds,
       4294967295u,
       999999,
       TimeFit::LoweredToLatest,
       false},
      {"one second later, in nanoseconds",
       {LATEST + 1, 0},
       Precision::Nanoseconds,
       4294967295u,
       999999999,
       TimeFit::LoweredToLatest,
       false},
      {"far later",
       {std::numeric_limits<std::int64_t>::max(), 5},
       Precision::Nanoseconds,
       4294967295u,
       999999999,
       TimeFit::LoweredToLatest,
       false},
      {"before the epoch",
       {-1, 999999999},
       Precision::Nanoseconds,
       0,
       0,
       TimeFit::RaisedToEarliest,
       false},
      // Only a damaged classic record holds a fraction of a second or more.
      {"a million microseconds and more",
       {1700000000, 2500000},
       Precision::Microseconds,
       1700000002u,
       500000,
       TimeFit::Fits,
       true},
      {"a billion nanoseconds and more",
       {5, 4294967295u},
       Precision::Nanoseconds,
       9u,
       294967295,
       TimeFit::Fits,
       true},
      {"carried past the last second",
       {LATEST, 1000000},
       Precision::Microseconds,
       4294967295u,
       999999,
       TimeFit::LoweredToLatest,
       true},
      {"carried, still before the epoch",
       {-5, 2000000},
       Precision::Microseconds,
       0,
       0,
       TimeFit::RaisedToEarliest,
       true},
  };
  const Bytes frame = testing::ipv4({}, testing::udp(1, 2, testing::bytes_of("t")));
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Bytes out;
    // The buffer is new for each row, so the record header starts at byte 0.
    const ClassicTime stamp = append_record(out, row.time, row.precision, datagram_of(frame));
    EXPECT_EQ(row.fit, stamp.fit);
    EXPECT_EQ(row.carried, stamp.carried);
    // The stored bytes are checked as well as the returned stamp, so a writer cannot report one
    // time and store another. Seconds take the first four bytes and the fraction the next four,
    // both little-endian.
    EXPECT_EQ(row.seconds, load_le<std::uint32_t>(&out[0]));
    EXPECT_EQ(row.fraction, load_le<std::uint32_t>(&out[4]));
    EXPECT_EQ(row.seconds, stamp.seconds);
    EXPECT_EQ(row.fraction, stamp.fraction);
  }
}

}  // namespace
}  // namespace qps::output
