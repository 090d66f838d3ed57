/*
 * Runs address texts through listen_addresses and destination_addresses, and address pairs through
 * reaches_listener, mostly as tables of input and expected outcome. Successes and failures are
 * both flattened to one string, so a row can expect an address or an error text in the same
 * column. The name lookup needs a machine where "localhost" resolves to 127.0.0.1.
 */
#include "record/socket_addresses.hpp"

#include <gtest/gtest.h>

namespace qps::record {
namespace {

// The addresses, or the error's text.
std::string described(const Result<std::vector<SocketAddress>, IoError>& addresses) {
  if (!addresses) return addresses.error().display();
  std::string text;
  for (const SocketAddress& address : *addresses) {
    // A space goes only between addresses, so a single result equals its plain text and an
    // unexpected second address makes the comparison fail.
    if (!text.empty()) text += ' ';
    text += address.to_string();
  }
  return text;
}

TEST(ListenAddresses, PortAloneMeansEveryIpv4Address) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // "00080" passes the digits check, is within 65535 and comes back as port 80; "70000" passes the
  // digits check but exceeds the limit. "+9763" fails on its sign, before its value is looked at.
  constexpr Case CASES[] = {
      {"9763", "0.0.0.0:9763"},
      {"00080", "0.0.0.0:80"},
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"[::1]:9000", "[::1]:9000"},
      {"[::]:9000", "[::]:9000"},
      {"0", "port 0 is no port to listen on or send to"},
      {"0.0.0.0:0", "port 0 is no port to listen on or send to"},
      {"70000", "invalid port value"},
      {"127.0.0.1:70000", "invalid port value"},
      {"", "invalid socket address"},
      {"localhost", "invalid socket address"},
      {"+9763", "invalid socket address"},
      // What is no name is never looked up as one.
      {":9000", "no address before the port; a port alone listens on every IPv4 address"},
      {"300.1.1.1:9000", "'300.1.1.1' is no IPv4 address (four numbers from 0 to 255)"},
      {"1.2.3:9000", "'1.2.3' is no IPv4 address (four numbers from 0 to 255)"},
      {"010.0.0.1:9000", "'010.0.0.1' is no IPv4 address (four numbers from 0 to 255)"},
      {"[::g]:9000", "'::g' is no IPv6 address"},
      {"[127.0.0.1]:9000", "'127.0.0.1' is no IPv6 address"},
      // The port's faults first, as the replay names them.
      {"300.1.1.1:x", "invalid port value"},
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.text);
    // The described side is a std::string, so the texts are compared, not the pointers.
    EXPECT_EQ(row.expected, described(listen_addresses(row.text)));
  }
}

TEST(ListenAddresses, NamesAreLookedUpAsTheReplayLooksThemUp) {
  // IPv4 first, as the replay would use it, whatever order the resolver has.
  const auto local = listen_addresses("localhost:9000");
  ASSERT_TRUE(local.has_value()) << local.error().display();
  // front() below needs at least one element.
  ASSERT_FALSE(local->empty());
  // Only the first address is fixed: the resolver may add others, such as ::1, after it.
  EXPECT_EQ("127.0.0.1:9000", local->front().to_string()) << described(local);
  // With a bad port, or no colon at all, host_problem stays silent and the error text comes from
  // the lookup.
  EXPECT_EQ("invalid port value", described(destination_addresses("localhost:x")));
  EXPECT_EQ("invalid socket address", described(destination_addresses("localhost")));
}

TEST(DestinationAddresses, SayWhatIsMissingOrWrongBeforeAnyLookup) {
  // listen_addresses catches a leading colon itself, with another text; here host_problem answers.
  EXPECT_EQ("no host before the port", described(destination_addresses(":9763")));
  EXPECT_EQ("'256.0.0.1' is no IPv4 address (four numbers from 0 to 255)",
            described(destination_addresses("256.0.0.1:9763")));
  EXPECT_EQ("'1:2' is no IPv6 address", described(destination_addresses("[1:2]:9763")));
  // Unbracketed IPv6 is still the resolver's to read, as for the replay.
  EXPECT_EQ("[::1]:9763", described(destination_addresses("::1:9763")));
}

TEST(ReachesListener, TheListeningAddressOrAnyOfThisMachinesForAWildcard) {
  struct Case {
    const char* destination;
    const char* listening;
    bool ipv6_only;
    bool expected;
  };
  constexpr Case CASES[] = {
      {"127.0.0.1:5000", "127.0.0.1:5000", false, true},
      {"127.0.0.1:5001", "127.0.0.1:5000", false, false},
      {"127.0.0.2:5000", "127.0.0.1:5000", false, false},
      // 0.0.0.0 and :: as destinations mean this machine's loopback.
      {"0.0.0.0:5000", "127.0.0.1:5000", false, true},
      {"[::]:5000", "[::1]:5000", false, true},
      // Every address: all of 127.0.0.0/8, and the unspecified one.
      {"127.0.0.1:5000", "0.0.0.0:5000", false, true},
      {"127.9.9.9:5000", "0.0.0.0:5000", false, true},
      {"0.0.0.0:5000", "0.0.0.0:5000", false, true},
      {"127.0.0.1:5001", "0.0.0.0:5000", false, false},
      {"[::1]:5000", "0.0.0.0:5000", false, false},
      {"198.51.100.7:5000", "0.0.0.0:5000", false, false},
      // IPv6 on every address takes IPv4 too, unless only IPv6.
      {"[::1]:5000", "[::]:5000", false, true},
      {"127.0.0.1:5000", "[::]:5000", false, true},
      {"127.0.0.1:5000", "[::]:5000", true, false},
      {"[::ffff:127.0.0.1]:5000", "127.0.0.1:5000", false, true},
      {"[2001:db8::7]:5000", "[::]:5000", false, false},
      {"[::1]:5000", "[::1]:5000", false, true},
      {"127.0.0.1:5000", "[::1]:5000", false, false},
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(std::string(row.destination) + " to " + row.listening);
    // Both columns must hold numeric addresses with a port, as the parsed values are dereferenced
    // directly.
    EXPECT_EQ(row.expected,
              reaches_listener(*parse_numeric_socket_address(row.destination),
                               *parse_numeric_socket_address(row.listening), row.ipv6_only));
  }
}

}  // namespace
}  // namespace qps::record
