#include "format/link_type.hpp"

#include <gtest/gtest.h>

#include <string>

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
      {12, "none"},  // a library's own number for raw IP, never a file's
      {149, "none"},
      {65535, "none"},
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.linktype);
    EXPECT_EQ(row.expected, named(row.linktype));
  }
}

}  // namespace
}  // namespace qps
