/*
 * Runs tables of address text through the three parsers and tables of addresses through the
 * classifying and comparing functions. described turns a result into one string, the addresses or
 * the error's text, so that a row states success and failure in the same column, and SCOPED_TRACE
 * names the row that failed. Only "localhost" is ever looked up; the other rows are settled by
 * parsing or by the machine's interfaces.
 */
#include "net/address_text.hpp"

#include <gtest/gtest.h>

namespace qps {
namespace {

// The addresses, or the error's text.
std::string described(const Result<std::vector<SocketAddress>, IoError>& addresses) {
  if (!addresses) return addresses.error().display();
  std::string text;
  for (const SocketAddress& address : *addresses) {
    // Several addresses are joined by spaces, so a row that expects one address also fails when
    // more come back.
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
  constexpr Case CASES[] = {
      {"9763", "0.0.0.0:9763"},
      {"00080", "0.0.0.0:80"},
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"[::1]:9000", "[::1]:9000"},
      {"[::]:9000", "[::]:9000"},
      {"0", "port 0 is no port to listen on"},
      {"0.0.0.0:0", "port 0 is no port to listen on"},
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
      {"2001:db8::1:5000",
       "'2001:db8::1:5000' is ambiguous: an IPv6 address goes in brackets, as [2001:db8::1]:5000 "
       "with a port"},
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.text);
    // described returns a std::string, so the texts are compared by content and not by pointer.
    EXPECT_EQ(row.expected, described(listen_addresses(row.text)));
  }
}

TEST(ListenAddresses, NamesAreLookedUpAsTheReplayLooksThemUp) {
  // IPv4 first, as the replay would use it, whatever order the resolver has.
  const auto local = listen_addresses("localhost:9000");
  // An ASSERT, because the lines below dereference the result, which holds no addresses after a
  // failed lookup.
  ASSERT_TRUE(local.has_value()) << local.error().display();
  ASSERT_FALSE(local->empty());
  // Only the front is compared, since the resolver may also return ::1, which then comes later.
  EXPECT_EQ("127.0.0.1:9000", local->front().to_string()) << described(local);
  // The port is read before the host, so this fails without looking up the name, and the missing
  // port on the next line does too.
  EXPECT_EQ("invalid port value", described(destination_addresses("localhost:x")));
  EXPECT_EQ("invalid socket address", described(destination_addresses("localhost")));
}

TEST(DestinationAddresses, SayWhatIsMissingOrWrongBeforeAnyLookup) {
  struct Case {
    const char* text;
    const char* expected;
  };
  constexpr Case CASES[] = {
      {":9763", "no host before the port"},
      {"256.0.0.1:9763", "'256.0.0.1' is no IPv4 address (four numbers from 0 to 255)"},
      {"[1:2]:9763", "'1:2' is no IPv6 address"},
      {"127.0.0.1:0", "port 0 is no port to send to"},
      {"[::1]x", "invalid socket address"},
      {"[::1", "invalid socket address"},
      // Which colon starts the port? Only brackets say.
      {"::1:9763",
       "'::1:9763' is ambiguous: an IPv6 address goes in brackets, as [::1:9763] alone or "
       "[::1]:9763 with a port"},
      {"a:b:5000",
       "'a:b:5000' is no address; an IPv6 address goes in brackets, as [2001:db8::1]:5000"},
      // A scope by number or by name; a link-local address needs one.
      {"[fe80::1%1]:5000", "[fe80::1%1]:5000"},
      {"[fe80::1%lo]:5000", "[fe80::1%1]:5000"},
      {"[fe80::1]:5000",
       "'fe80::1' is a link-local address: give its interface too, as [fe80::1%eth0]"},
      {"[fe80::1%nosuch0]:5000", "'nosuch0' names no interface of this machine"},
      {"[fe80::1%]:5000", "'' names no interface of this machine"},
      {"[ff02::1]:5000", "[ff02::1]:5000"},
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.expected, described(destination_addresses(row.text)));
  }
}

TEST(HostAddresses, AHostAloneHasPortZeroAndNoPortMayBeGiven) {
  struct Case {
    const char* text;
    const char* expected;
  };
  constexpr Case CASES[] = {
      {"127.0.0.1", "127.0.0.1:0"},
      {"[::1]", "[::1]:0"},
      {"localhost", "127.0.0.1:0"},
      {"", "no host"},
      {"127.0.0.1:9", "'127.0.0.1:9' gives a port"},
      {"::1", "'::1' is ambiguous: an IPv6 address goes in brackets, as [::1] alone"},
      {"1.2.3", "'1.2.3' is no IPv4 address (four numbers from 0 to 255)"},
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.text);
    const auto addresses = host_addresses(row.text);
    // A name's IPv4 address comes first.
    EXPECT_EQ(row.expected,
              addresses ? addresses->front().to_string() : addresses.error().display());
  }
  // gives_port looks at the form alone, so "a" need not be a name that resolves.
  EXPECT_TRUE(gives_port("a:1"));
  EXPECT_TRUE(gives_port("[::1]:1"));
  EXPECT_FALSE(gives_port("[::1]"));
  EXPECT_FALSE(gives_port("localhost"));
}

TEST(Multicast, GroupsAndTheirScope) {
  struct Case {
    const char* address;
    bool group;
    bool link_scope;
  };
  constexpr Case CASES[] = {
      {"239.255.0.1:1", true, false},    {"224.0.0.1:1", true, false},
      {"192.0.2.1:1", false, false},     {"[ff02::1]:1", true, true},
      {"[ff01::1]:1", true, true},       {"[ff12::7]:1", true, true},
      {"[ff15::7]:1", true, false},      {"[ff0e::1]:1", true, false},
      {"[2001:db8::1]:1", false, false},
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.address);
    // Dereferenced without a check, so each row must be a valid numeric address with a port.
    const SocketAddress address = *parse_numeric_socket_address(row.address);
    EXPECT_EQ(row.group, is_multicast(address));
    EXPECT_EQ(row.link_scope, is_link_scope_group(address));
  }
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
    // The first operand is made a std::string because two character pointers can't be added.
    SCOPED_TRACE(std::string(row.destination) + " to " + row.listening);
    EXPECT_EQ(row.expected,
              reaches_listener(*parse_numeric_socket_address(row.destination),
                               *parse_numeric_socket_address(row.listening), row.ipv6_only));
  }
}

}  // namespace
}  // namespace qps
