/*
 * Runs listen_overlap over a table of address pairs, each parsed from text and judged by the name
 * of its verdict. Several wildcard pairs appear in both orders, because the verdict says which of
 * the two listens takes the other's datagrams.
 */
#include "record/listen_overlap.hpp"

#include <gtest/gtest.h>

#include "net/socket_address.hpp"

namespace qps::record {
namespace {

const char* name_of(Overlap overlap) {
  switch (overlap) {
    case Overlap::None:
      return "none";
    case Overlap::Same:
      return "same";
    case Overlap::EarlierTakesAll:
      return "earlier takes all";
    case Overlap::LaterTakesAll:
      return "later takes all";
  }
  // No default above, so a compiler that checks switches over enums can point out an enumerator
  // without a name. Only a value outside the enumerators gets here.
  return "?";
}

TEST(ListenOverlap, SameAddressOrAWildcardThatTakesTheOther) {
  struct Case {
    const char* earlier;
    const char* later;
    const char* expected;
  };
  constexpr Case CASES[] = {
      {"127.0.0.1:5000", "127.0.0.1:5000", "same"},
      {"127.0.0.1:5000", "127.0.0.1:5001", "none"},
      {"127.0.0.1:5000", "127.0.0.2:5000", "none"},
      {"239.255.0.1:5568", "239.255.0.2:5568", "none"},
      {"0.0.0.0:5568", "239.255.0.1:5568", "earlier takes all"},
      {"239.255.0.1:5568", "0.0.0.0:5568", "later takes all"},
      {"0.0.0.0:5568", "0.0.0.0:6454", "none"},
      {"0.0.0.0:5568", "0.0.0.0:5568", "same"},
      // An IPv4 wildcard takes no IPv6; an IPv6 one takes IPv4 too.
      {"0.0.0.0:5000", "[::1]:5000", "none"},
      {"[::]:5000", "127.0.0.1:5000", "earlier takes all"},
      {"0.0.0.0:5000", "[::]:5000", "later takes all"},
      {"[::1]:5000", "[::]:5000", "later takes all"},
      {"[::ffff:127.0.0.1]:5000", "127.0.0.1:5000", "same"},
      // The same link-local address on two interfaces is two addresses.
      {"[fe80::1%2]:5000", "[fe80::1%3]:5000", "none"},
      {"[ff02::1:1234%2]:5000", "[ff02::1:1234%2]:5000", "same"},
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(std::string(row.earlier) + " then " + row.later);
    const auto earlier = parse_numeric_socket_address(row.earlier);
    const auto later = parse_numeric_socket_address(row.later);
    // Ends the test at a row that does not parse, since the next line dereferences both results.
    ASSERT_TRUE(earlier && later);
    EXPECT_STREQ(row.expected, name_of(listen_overlap(*earlier, *later)));
  }
}

}  // namespace
}  // namespace qps::record
