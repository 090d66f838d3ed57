/*
 * Runs the mapping from text to text: a row's rules and captured destination are parsed, handed to
 * target_of, and the answer is turned back into an address or a short word for why nothing can be
 * sent. One table covers which rule applies and what it leaves as captured, the other the message
 * for each rule that does not parse. Addresses are numeric throughout, so no row depends on a name
 * lookup.
 */
#include "play/destination_map.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace qps::play {
namespace {

// A destination as captured, from "a.b.c.d:port" or "[ipv6]:port".
CapturedDestination captured(const char* text) {
  // Dereferenced without a check: a row's destination must be a numeric address that parses.
  const SocketAddress address = *parse_numeric_socket_address(text);
  output::UdpDatagram datagram;
  datagram.addresses.ipv6 = address.family() == AF_INET6;
  if (datagram.addresses.ipv6) {
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_addr;
    // The socket address already holds its bytes in network order, the order they have in a
    // packet, so they are copied as they are.
    std::memcpy(datagram.addresses.destination.data(), &ipv6, 16);
  } else {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in*>(address.get())->sin_addr;
    // IPv4 takes only the first four bytes, the place where CapturedAddress expects it.
    std::memcpy(datagram.addresses.destination.data(), &ipv4, 4);
  }
  datagram.destination_port = address.port();
  return captured_destination(datagram);
}

// Where `destination` goes, or why it cannot.
std::string target(const char* destination, const std::vector<const char*>& rules,
                   const char* host = nullptr) {
  std::vector<MapRule> parsed;
  for (const char* rule : rules) {
    auto one = parse_map_rule(rule);
    // A rule that does not parse becomes the result text, so the comparison in the row fails and
    // shows the reason.
    if (!one) return "bad rule: " + one.error();
    parsed.push_back(std::move(*one));
  }
  std::optional<SocketAddress> on;
  if (host != nullptr) on = parse_numeric_socket_address(host);
  const Target to = target_of(captured(destination), on, parsed);
  if (const auto* address = std::get_if<SocketAddress>(&to)) return address->to_string();
  // With the address ruled out, the variant holds the reason.
  return std::get<Unsendable>(to) == Unsendable::PortZero ? "port zero" : "no host";
}

TEST(DestinationMap, TheFirstRuleThatMatchesRewritesWhatItGives) {
  struct Case {
    const char* destination;
    std::vector<const char*> rules;
    const char* host;
    const char* expected;
  };
  // In the /25 rows the last byte is compared by its top bit alone: 129 is 10000001 and matches
  // 128, while 127 is 01111111 and does not. A /0 still keeps to its own family, so [::]/0 leaves
  // an IPv4 destination as it was.
  const Case cases[] = {
      {"10.1.2.3:5568", {}, nullptr, "10.1.2.3:5568"},
      {"10.1.2.3:5568", {}, "127.0.0.1:0", "127.0.0.1:5568"},
      // A LAN show onto loopback.
      {"10.1.2.3:5568", {"10.0.0.0/8=127.0.0.1"}, nullptr, "127.0.0.1:5568"},
      {"192.168.1.3:5568", {"10.0.0.0/8=127.0.0.1"}, nullptr, "192.168.1.3:5568"},
      // Universes moved up by one port.
      {"239.255.0.1:5568", {":5568=:5569"}, nullptr, "239.255.0.1:5569"},
      {"239.255.0.1:5568", {"239.255.0.1:5568=127.0.0.1:7000"}, nullptr, "127.0.0.1:7000"},
      {"239.255.0.2:5568", {"239.255.0.1:5568=127.0.0.1:7000"}, nullptr, "239.255.0.2:5568"},
      // The first match wins.
      {"10.0.0.1:1", {"10.0.0.1=127.0.0.2", "10.0.0.0/8=127.0.0.3"}, nullptr, "127.0.0.2:1"},
      {"10.0.0.9:1", {"10.0.0.1=127.0.0.2", "10.0.0.0/8=127.0.0.3"}, nullptr, "127.0.0.3:1"},
      // Prefixes that end inside a byte; /0 matches every IPv4 address.
      {"10.0.0.129:1", {"10.0.0.128/25=127.0.0.1"}, nullptr, "127.0.0.1:1"},
      {"10.0.0.127:1", {"10.0.0.128/25=127.0.0.1"}, nullptr, "10.0.0.127:1"},
      {"198.51.100.1:1", {"0.0.0.0/0=127.0.0.1"}, nullptr, "127.0.0.1:1"},
      // IPv6, and across families.
      {"[2001:db8::5]:9", {"[2001:db8::]/32=[::1]"}, nullptr, "[::1]:9"},
      {"[2001:db8::5]:9", {"[2001:db8::]/32=127.0.0.1:7"}, nullptr, "127.0.0.1:7"},
      {"[2001:db9::5]:9", {"[2001:db8::]/32=[::1]"}, nullptr, "[2001:db9::5]:9"},
      {"10.0.0.1:9", {"[::]/0=[::1]"}, nullptr, "10.0.0.1:9"},
      // A rule's address goes before -d HOST's.
      {"10.0.0.1:9", {":9=127.0.0.5"}, "127.0.0.1:0", "127.0.0.5:9"},
      // Nowhere to send, unless a rule says where.
      {"10.0.0.1:0", {}, nullptr, "port zero"},
      {"0.0.0.0:9", {}, nullptr, "no host"},
      {"[::]:9", {}, nullptr, "no host"},
      {"0.0.0.0:9", {"0.0.0.0=127.0.0.1"}, nullptr, "127.0.0.1:9"},
      {"10.0.0.1:0", {":0=:9763"}, nullptr, "10.0.0.1:9763"},
      {"0.0.0.0:9", {}, "127.0.0.1:0", "127.0.0.1:9"},
  };
  for (const Case& row : cases) {
    std::string trace = row.destination;
    // The parentheses matter: += groups from the right, and without them the rule would be added
    // to the string literal.
    for (const char* rule : row.rules) (trace += " --map ") += rule;
    SCOPED_TRACE(trace);
    EXPECT_EQ(row.expected, target(row.destination, row.rules, row.host));
  }
}

TEST(DestinationMap, RulesThatDoNotParseSayWhy) {
  struct Case {
    const char* rule;
    const char* expected;
  };
  constexpr Case CASES[] = {
      {"10.0.0.1", "no '=' between what to match and where to send"},
      {"=127.0.0.1", "nothing to match before '='"},
      {"10.0.0.1=", "nothing to send to after '='"},
      {"10.0.0.1:x=1.2.3.4", "'x' is no port"},
      {"10.0.0.1:70000=1.2.3.4", "'70000' is no port"},
      {"10.0.0.0/33=1.2.3.4", "'33' is no prefix length from 0 to 32"},
      {"[2001:db8::]/129=[::1]", "'129' is no prefix length from 0 to 128"},
      {"host=1.2.3.4", "'host' is no numeric address (a.b.c.d, or an IPv6 address in brackets)"},
      {"1.2.3.4=localhost",
       "'localhost' is no numeric address (a.b.c.d, or an IPv6 address in "
       "brackets)"},
      {"1.2.3.4=:0", "port 0 is no port to send to"},
      {"1.2.3.4=0.0.0.0", "'0.0.0.0' is no host to send to"},
      {"1.2.3.4/8:9=1.2.3.4",
       "'1.2.3.4/8' is no numeric address (a.b.c.d, or an IPv6 address "
       "in brackets)"},
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.rule);
    auto parsed = parse_map_rule(row.rule);
    // An assertion, not an expectation, since error() may only be read when there is no value; it
    // ends the test at the first rule that parses.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(row.expected, parsed.error());
  }
}

}  // namespace
}  // namespace qps::play
