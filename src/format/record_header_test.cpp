#include "format/record_header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace qps {
namespace {

using Bytes = std::array<std::byte, RECORD_HEADER_LEN + 1>;

// Every field distinct in every byte, so that a field read from the wrong
// place or in the wrong order shows.
constexpr RecordHeader FIELDS{
    .ts_sec = 0x01020304, .ts_subsec = 0x05060708, .caplen = 0x090A0B0C, .origlen = 0x0D0E0F10};

Bytes bytes(std::initializer_list<int> values) {
  Bytes out{};
  std::size_t at = 0;
  for (const int value : values) out[at++] = static_cast<std::byte>(value);
  return out;
}

struct Case {
  const char* name;
  std::endian order;
  Bytes stored;
};

const Case CASES[] = {
    {"little-endian", std::endian::little,
     bytes({0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09, 0x10, 0x0F,
            0x0E, 0x0D})},
    {"big-endian", std::endian::big,
     bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
            0x0F, 0x10})},
};

TEST(RecordHeader, DecodesEachFieldFromItsPlaceInTheFilesOrder) {
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.name);
    // At an odd address too: headers follow records of any length.
    Bytes shifted{};
    std::copy(row.stored.begin(), row.stored.end() - 1, shifted.begin() + 1);
    EXPECT_EQ(FIELDS, decode_record_header(row.stored.data(), row.order));
    EXPECT_EQ(FIELDS, decode_record_header(shifted.data() + 1, row.order));
  }
}

TEST(RecordHeader, EncodesEachFieldToItsPlaceAndNoFurther) {
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.name);
    Bytes written{};
    written.back() = std::byte{0xEE};
    encode_record_header(written.data(), FIELDS, row.order);
    EXPECT_TRUE(std::equal(written.begin(), written.end() - 1, row.stored.begin()));
    EXPECT_EQ(std::byte{0xEE}, written.back());
  }
}

TEST(RecordHeader, RoundTripsInEitherOrder) {
  constexpr RecordHeader HEADERS[] = {
      {},
      {.ts_sec = 0xFFFFFFFF, .ts_subsec = 999'999'999, .caplen = 65535, .origlen = 262144},
      {.ts_sec = 1, .ts_subsec = 2, .caplen = 0x80000000, .origlen = 0x00000100},
  };
  for (const std::endian order : {std::endian::little, std::endian::big}) {
    for (const RecordHeader& header : HEADERS) {
      SCOPED_TRACE(header.caplen);
      std::array<std::byte, RECORD_HEADER_LEN> stored{};
      encode_record_header(stored.data(), header, order);
      EXPECT_EQ(header, decode_record_header(stored.data(), order));
    }
  }
}

}  // namespace
}  // namespace qps
