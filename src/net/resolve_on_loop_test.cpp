/*
 * Checks address resolution on a real event loop, both the numeric shortcut and the lookup on a
 * thread. Results are flattened to one string, so addresses and error texts compare alike. The
 * loop's wake counter tells which path answered.
 */
#include "net/resolve_on_loop.hpp"

#include <gtest/gtest.h>

namespace qps {
namespace {

// The addresses joined by ",", or the error's text.
std::string describe(const Result<std::vector<SocketAddress>, IoError>& result) {
  // A successful but empty list gives an empty string, which no row of the table expects.
  if (!result) return result.error().display();
  std::string text;
  for (const SocketAddress& address : *result) {
    if (!text.empty()) text += ",";
    text += address.to_string();
  }
  return text;
}

struct AddressCase {
  const char* text;
  const char* expected;  // addresses, or the error text
  bool numeric;          // answered without a lookup thread
};

// Malformed text is marked false too: it fails the numeric parse and is refused only inside the
// lookup job, as with port 70000.
constexpr AddressCase ADDRESS_CASES[] = {
    {"127.0.0.1:9763", "127.0.0.1:9763", true},
    {"0.0.0.0:8022", "0.0.0.0:8022", true},
    {"127.0.0.1:009763", "127.0.0.1:9763", true},
    {"255.255.255.255:0", "255.255.255.255:0", true},
    {"[::1]:9763", "[::1]:9763", true},
    {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", true},
    {"[fe80::1%2]:9763", "[fe80::1%2]:9763", true},
    {"127.0.0.1", "invalid socket address", false},
    {"", "invalid socket address", false},
    {"127.0.0.1:", "invalid port value", false},
    {"127.0.0.1:70000", "invalid port value", false},
    {"127.0.0.1:65536", "invalid port value", false},
    {"127.0.0.1:-1", "invalid port value", false},
    {"127.0.0.1:+", "invalid port value", false},
    {"127.0.0.1:++1", "invalid port value", false},
    {"127.0.0.1:97 63", "invalid port value", false},
    // Only the lookup path takes a plus sign.
    {"127.0.0.1:+9763", "127.0.0.1:9763", false},
    // Leading zeros are not numeric here; the resolver decides.
    {"127.000.000.001:9763", "127.0.0.1:9763", false},
    // Without brackets the text splits at its last colon.
    {"::1:9763", "[::1]:9763", false},
    {"[::1]", "invalid port value", false},
};

TEST(ResolveSocketAddresses, MatchesTable) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop);
  for (const AddressCase& row : ADDRESS_CASES) {
    SCOPED_TRACE(row.text);
    // Read anew for each row, since all rows share one loop and earlier lookups have already
    // raised the count.
    const std::uint64_t wakes_before = loop->wakes();
    EXPECT_EQ(row.expected, describe(resolve_socket_addresses(*loop, row.text)));
    EXPECT_EQ(row.numeric, loop->wakes() == wakes_before);
  }
}

TEST(ResolveSocketAddresses, NamesGoThroughTheResolver) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop);
  // The plus sign rules out the numeric path. The address is searched for, not compared whole,
  // because localhost may also resolve to ::1.
  const std::string localhost = describe(resolve_socket_addresses(*loop, "localhost:+9763"));
  EXPECT_NE(std::string::npos, localhost.find("127.0.0.1:9763")) << localhost;

  // The .invalid domain is reserved and never resolves. Only the prefix is checked, since the rest
  // is the resolver's own wording.
  const std::string unknown = describe(resolve_socket_addresses(*loop, "nosuchhost.invalid:9763"));
  EXPECT_EQ(0u, unknown.rfind("failed to lookup address information: ", 0)) << unknown;
}

}  // namespace
}  // namespace qps
