#include "format/capture_format.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qps {
namespace {

// The bytes a file header holds, one field after the other as stored.
std::vector<int> stored(const std::array<std::byte, FILE_HEADER_LEN + 1>& bytes) {
  std::vector<int> values;
  for (std::size_t i = 0; i < FILE_HEADER_LEN; ++i)
    values.push_back(std::to_integer<int>(bytes[i]));
  return values;
}

// Every field at its place in the file's order, and not a byte further;
// link type and snap length distinct in every byte, so that a swapped or
// misplaced field shows.
TEST(FileHeader, EncodesEachFieldToItsPlaceInTheFilesOrder) {
  struct Case {
    const char* name;
    Precision precision;
    std::endian order;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"microseconds, little-endian",
       Precision::Microseconds,
       std::endian::little,
       {0xD4, 0xC3, 0xB2, 0xA1, 2,    0,    4,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"nanoseconds, big-endian",
       Precision::Nanoseconds,
       std::endian::big,
       {0xA1, 0xB2, 0x3C, 0x4D, 0,    2,    0,    4,    0,    0,    0,    0,
        0,    0,    0,    0,    0x05, 0x06, 0x07, 0x08, 0x01, 0x02, 0x03, 0x04}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::array<std::byte, FILE_HEADER_LEN + 1> bytes{};
    bytes.fill(std::byte{0xEE});
    encode_file_header(bytes.data(), row.precision, 0x01020304, 0x05060708, row.order);
    EXPECT_EQ(row.expected, stored(bytes));
    EXPECT_EQ(std::byte{0xEE}, bytes.back());
  }
}

// What is encoded reads back as written, its magic naming its order and
// precision, as every reader of the format tells them.
TEST(FileHeader, DecodesAsEncodedInEitherOrderAndPrecision) {
  for (const std::endian order : {std::endian::little, std::endian::big}) {
    for (const Precision precision : {Precision::Microseconds, Precision::Nanoseconds}) {
      std::array<std::byte, FILE_HEADER_LEN> bytes{};
      encode_file_header(bytes.data(), precision, 276, MAX_SNAPLEN, order);
      const FileHeader header = decode_file_header(bytes.data(), order);
      const std::optional<ClassicVariant> variant = classic_variant(header.magic);
      ASSERT_TRUE(variant);
      EXPECT_EQ(order, variant->order);
      EXPECT_EQ(precision, variant->precision);
      EXPECT_EQ(VERSION_MAJOR, header.version_major);
      EXPECT_EQ(VERSION_MINOR, header.version_minor);
      EXPECT_EQ(0, header.thiszone);
      EXPECT_EQ(0u, header.sigfigs);
      EXPECT_EQ(MAX_SNAPLEN, header.snaplen);
      EXPECT_EQ(276u, header.linktype);
    }
  }
}

}  // namespace
}  // namespace qps
