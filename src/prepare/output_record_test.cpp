/*
 * Checks the output records in two ways: byte by byte against frames made by the test's frame
 * builder, and by reading a written file back through CaptureReader. Each test builds a raw IP
 * frame, decodes it with datagram_of() and gives the datagram to append_record() or OutputWriter.
 * The offsets used follow from the layout: 16 bytes of record header, 4 of family, 20 of IPv4 and
 * 8 of UDP.
 */
#include "prepare/output_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "capture/capture_reader.hpp"
#include "support/frame_builder.hpp"

namespace qps::prepare {
namespace {

using testing::Bytes;

// The frame's size is also given as its original length, so it counts as captured whole. std::get
// throws when the frame decodes to anything but a datagram, which fails the test.
UdpDatagram datagram_of(const Bytes& frame) {
  return std::get<UdpDatagram>(
      decode_frame(LinkType::Raw, frame, static_cast<std::uint32_t>(frame.size())));
}

TEST(OutputRecord, HeadersAreValidAndExactlyWhatTheReplayCuts) {
  const Bytes payload = testing::bytes_of("pose 42");
  const Bytes frame = testing::ipv4({.source = "198.18.7.9", .destination = "198.19.0.3"},
                                    testing::udp(40000, 9763, payload));
  Bytes out;
  append_record(out, Timestamp{1700000000, 123456}, datagram_of(frame));
  // With the 7 bytes of "pose 42" this is 55.
  ASSERT_EQ(16 + 32 + payload.size(), out.size());
  // Family AF_INET in the writer's little-endian order.
  EXPECT_EQ((Bytes{std::byte{2}, std::byte{0}, std::byte{0}, std::byte{0}}),
            Bytes(out.begin() + 16, out.begin() + 20));
  // An IPv4 header equal to a correct one with our fixed fields, then UDP.
  const Bytes expected_ip =
      testing::ipv4({.source = "198.18.7.9", .destination = "198.19.0.3", .identification = 0},
                    testing::udp(40000, 9763, payload));
  // Starting at 20 skips the record header and the family; the comparison then covers the
  // checksum, the ports and the payload as well.
  EXPECT_EQ(expected_ip, Bytes(out.begin() + 20, out.end()));
}

TEST(OutputRecord, Ipv6AddressesBecomeIpv4WhenMapped) {
  struct Row {
    const char* source;
    std::array<std::uint8_t, 4> expected;
  };
  // The mapped address keeps its last four bytes; the other has no IPv4 form and becomes zeros.
  const Row rows[] = {{"::ffff:198.18.0.77", {198, 18, 0, 77}}, {"2001:db8::1", {0, 0, 0, 0}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    const Bytes frame =
        testing::ipv6({.source = row.source}, testing::udp(1, 2, testing::bytes_of("x")));
    Bytes out;
    append_record(out, {}, datagram_of(frame));
    // The source address is at offset 12 of the IPv4 header, which starts at byte 20 of the
    // record, so bytes 32 to 35 are compared.
    EXPECT_EQ(row.expected,
              (std::array<std::uint8_t, 4>{std::to_integer<std::uint8_t>(out[20 + 12]),
                                           std::to_integer<std::uint8_t>(out[20 + 13]),
                                           std::to_integer<std::uint8_t>(out[20 + 14]),
                                           std::to_integer<std::uint8_t>(out[20 + 15])}));
  }
}

TEST(OutputRecord, TheReplaysReaderSeesThePayloadsAndTimestamps) {
  // The process id keeps test runs at the same time from sharing a file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("qps-output-record-" + std::to_string(::getpid()));
  const Bytes big(MAX_REPLAY_PAYLOAD, std::byte{0x5A});
  const Bytes frames[] = {testing::ipv4({}, testing::udp(1, 2, {})),
                          testing::ipv4({}, testing::udp(1, 2, testing::bytes_of("abc")))};
  {
    // The inner scope closes this descriptor before the file is opened for reading.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    OutputWriter writer(fd.get(), Precision::Nanoseconds);
    for (const Bytes& frame : frames) ASSERT_TRUE(writer.write({5, 999999999}, datagram_of(frame)));
    // A decoded datagram gets the largest payload directly, so no frame of that size has to be
    // built.
    UdpDatagram largest = datagram_of(frames[0]);
    largest.payload = big;
    ASSERT_TRUE(writer.write({6, 1}, largest));
    ASSERT_TRUE(writer.flush());
  }
  auto reader =
      CaptureReader::open(READER_CAPACITY, UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  // The open descriptor keeps the data readable, and the file is gone even if a later assertion
  // ends the test.
  std::filesystem::remove(path);
  ASSERT_TRUE(reader);
  std::vector<std::size_t> payload_sizes;
  std::vector<std::uint32_t> fractions;
  for (;;) {
    auto block = reader->next_block();
    if (!block) {
      if (block.error().kind() == CaptureError::Kind::Eof) break;
      // An error other than the end of the file is accepted only when the reader just needs more
      // bytes; then the same block is tried again.
      ASSERT_EQ(CaptureReader::Shortfall::NeedsRead, reader->shortfall());
      ASSERT_TRUE(reader->read_more());
      continue;
    }
    if (const auto* header = std::get_if<FileHeader>(&block->block)) {
      EXPECT_EQ(MAGIC_NANOSECONDS, header->magic);
      EXPECT_EQ(0u, header->linktype);
    } else {
      const auto& record = std::get<PacketRecord>(block->block);
      payload_sizes.push_back(record.data.size() - HEADER_STRIP_LEN);
      fractions.push_back(record.ts_subsec);
    }
    reader->advance(block->block_size);
  }
  // An empty payload, a short one and the largest allowed must all come back, in the order
  // written.
  EXPECT_EQ((std::vector<std::size_t>{0, 3, MAX_REPLAY_PAYLOAD}), payload_sizes);
  EXPECT_EQ((std::vector<std::uint32_t>{999999999, 999999999, 1}), fractions);
}

}  // namespace
}  // namespace qps::prepare
