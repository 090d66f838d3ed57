#include "format/link_type.hpp"

#include <gtest/gtest.h>

#include <string>

#include "format/capture_format.hpp"

namespace qps {
namespace {

TEST(LinkType, EveryDecodedTypeHasItsFileValueAndName) {
  for (const LinkType link : DECODED_LINK_TYPES) {
    const std::uint32_t value = linktype_value(link);
    SCOPED_TRACE(value);
    EXPECT_EQ(link, decoded_link_type(value));
    EXPECT_TRUE(link_type_name(value).has_value());
  }
  EXPECT_FALSE(decoded_link_type(105).has_value());
}

// Raw IP under a library's own numbers, as some writers store it: read as
// raw IP, and written back under the file value.
TEST(LinkType, LibraryNumbersForRawIpAreRawIp) {
  for (const std::uint32_t value : {LINKTYPE_RAW_LIBRARY, LINKTYPE_RAW_OPENBSD}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(LinkType::Raw, decoded_link_type(value));
  }
  EXPECT_EQ(LINKTYPE_RAW, linktype_value(LinkType::Raw));
  EXPECT_FALSE(decoded_link_type(11).has_value());
  EXPECT_FALSE(decoded_link_type(13).has_value());
}

std::string named(std::uint32_t linktype) {
  const auto name = link_type_name(linktype);
  if (!name) return "none";
  return std::string(name->name) + " (" + std::string(name->description) + ")";
}

TEST(LinkType, NamesFileValuesNotLibraryNumbers) {
  struct Case {
    std::uint32_t linktype;
    const char* expected;
  };
  constexpr Case CASES[] = {
      {0, "NULL (BSD loopback)"},
      {1, "EN10MB (Ethernet)"},
      {101, "RAW (Raw IP)"},
      {105, "IEEE802_11 (802.11)"},
      {276, "LINUX_SLL2 (Linux cooked v2)"},
      {12, "RAW (Raw IP)"},  // a library's own number for raw IP, also found in files
      {14, "RAW (Raw IP)"},  // the same on OpenBSD
      {13, "none"},
      {149, "none"},
      {65535, "none"},
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.linktype);
    EXPECT_EQ(row.expected, named(row.linktype));
  }
}

TEST(LinkType, TextSaysUnknownForAValueNoToolNames) {
  EXPECT_EQ("EN10MB (Ethernet)", link_type_text(1));
  EXPECT_EQ("149 (unknown)", link_type_text(149));
}

// The classic header's last field: the link type, then reserved bits, and
// the frame check sequence each frame ends with when its flag is set.
TEST(LinkTypeField, SplitsIntoLinkTypeReservedBitsAndFrameCheckSequence) {
  struct Case {
    std::uint32_t field;
    std::uint32_t linktype, reserved;
    std::size_t fcs_length;
  };
  constexpr Case CASES[] = {
      {1, 1, 0, 0},
      {0x24000001, 1, 0, 4},           // 2 16-bit words, flag set
      {0x20000001, 1, 0, 0},           // a length without its flag says nothing
      {0xF4000069, 105, 0, 30},        // the longest
      {0x00300000, 0, 0x00300000, 0},  // reserved bits set
      {0x08000001, 1, 0x08000000, 0},  // the reserved bit beside the flag
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.field);
    const LinkTypeField split = split_linktype_field(row.field);
    EXPECT_EQ(row.linktype, split.linktype);
    EXPECT_EQ(row.reserved, split.reserved);
    EXPECT_EQ(row.fcs_length, split.fcs_length);
  }
}

}  // namespace
}  // namespace qps
