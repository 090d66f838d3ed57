#include "record/socket_addresses.hpp"

#include <gtest/gtest.h>

namespace qps::record {
namespace {

// The addresses, or the error's text.
std::string described(const Result<std::vector<SocketAddress>, IoError>& addresses) {
  if (!addresses) return addresses.error().display();
  std::string text;
  for (const SocketAddress& address : *addresses) {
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
      {"0", "port 0 is no port to listen on or send to"},
      {"0.0.0.0:0", "port 0 is no port to listen on or send to"},
      {"70000", "invalid port value"},
      {"127.0.0.1:70000", "invalid port value"},
      {"", "invalid socket address"},
      {"localhost", "invalid socket address"},
      {"+9763", "invalid socket address"},
  };
  for (const Case& row : CASES) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.expected, described(listen_addresses(row.text)));
  }
}

TEST(ListenAddresses, NamesAreLookedUpAsTheReplayLooksThemUp) {
  // IPv4 first, as the replay would use it, whatever order the resolver has.
  const auto local = listen_addresses("localhost:9000");
  ASSERT_TRUE(local.has_value()) << local.error().display();
  ASSERT_FALSE(local->empty());
  EXPECT_EQ("127.0.0.1:9000", local->front().to_string()) << described(local);
  EXPECT_EQ("invalid port value", described(destination_addresses("localhost:x")));
  EXPECT_EQ("invalid socket address", described(destination_addresses("localhost")));
}

}  // namespace
}  // namespace qps::record
