#include "play/play_command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/option_scan.hpp"

namespace qps::play {
namespace {

// The command as one line: the action, or the request's fields, or
// "error: " and the complaint.
std::string describe(const std::vector<std::string_view>& arguments) {
  auto command = parse_play_command_line(arguments);
  if (!command) return "error: " + command.error().display();
  if (command->asked == kit::Asked::Help) return "help";
  if (command->asked == kit::Asked::Version) return "version";
  const PlayRequest& request = command->request;
  std::string text = "play " + request.input + " to " + request.destination;
  if (request.source) text += " from " + *request.source;
  if (request.top_speed) text += " top-speed";
  if (request.speed != 1.0) text += " speed " + std::to_string(request.speed);
  text += " passes " + std::to_string(request.passes) + " gap " +
          std::to_string(request.pass_gap.count());
  if (request.ttl) text += " ttl " + std::to_string(*request.ttl);
  if (request.interface) text += " on " + *request.interface;
  if (request.broadcast) text += " broadcast";
  if (!request.filter.empty()) text += " filter [" + request.filter + "]";
  return text;
}

struct CommandCase {
  std::vector<std::string_view> arguments;
  const char* expected;
};

class PlayCommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(PlayCommandLine, ParsesAsExpected) {
  EXPECT_EQ(GetParam().expected, describe(GetParam().arguments));
}

const CommandCase COMMAND_CASES[] = {
    {{"-r", "show.pcapng"}, "play show.pcapng to 127.0.0.1:9763 passes 1 gap 500"},
    {{"--read", "show.pcapng", "--destination", "host:9000", "--source", "8022", "udp", "dst",
      "port", "9763"},
     "play show.pcapng to host:9000 from 8022 passes 1 gap 500 filter [udp dst port 9763]"},
    {{"-r", "a", "-d", "[::1]:9", "-s", "127.0.0.1:0", "--speed", "2", "--loop", "0", "--pass-gap",
      "0", "--ttl", "4", "--interface", "eth0", "--broadcast"},
     "play a to [::1]:9 from 127.0.0.1:0 speed 2.000000 passes 0 gap 0 ttl 4 on eth0 broadcast"},
    {{"-r=a"}, "play a to 127.0.0.1:9763 passes 1 gap 500"},
    {{"-rshow.pcap", "-d127.0.0.1:9"}, "play show.pcap to 127.0.0.1:9 passes 1 gap 500"},
    {{"-r", "a", "--top-speed", "--top-speed"}, "error: '--top-speed' given twice"},
    {{"-r", "a", "--broadcast", "--broadcast"}, "error: '--broadcast' given twice"},
    {{"--read=a", "--speed=0.5", "--loop=3", "--", "-x"},
     "play a to 127.0.0.1:9763 speed 0.500000 passes 3 gap 500 filter [-x]"},
    {{"-r", "a", "--top-speed"}, "play a to 127.0.0.1:9763 top-speed passes 1 gap 500"},
    {{"-r", "a", "--top-speed", "--speed", "2"},
     "error: '--speed' and '--top-speed' exclude each other"},
    {{"-r", "a", "-h"}, "help"},
    {{"--version", "--loop", "x"}, "version"},
    {{}, "error: no input: give -r FILE"},
    {{"udp"}, "error: no input: give -r FILE"},
    {{"-r"}, "error: '-r' needs a file"},
    {{"-r", ""}, "error: '-r' needs a file"},
    {{"-r", "a", "--read", "b"}, "error: '--read' given twice"},
    {{"-r", "a", "-d"}, "error: '-d' needs HOST:PORT"},
    {{"-r", "a", "--source="}, "error: '--source' needs [ADDR:]PORT"},
    {{"-r", "a", "--bogus"}, "error: unknown option '--bogus'"},
    {{"-r", "a", "--speed", "0"},
     "error: '--speed' needs a factor above 0, such as 2 or 0.5, not '0'"},
    {{"-r", "a", "--loop", "-1"}, "error: '--loop' needs a number of passes, 0 for ever, not '-1'"},
    {{"-r", "a", "--pass-gap", "0.5"},
     "error: '--pass-gap' needs a number of milliseconds, such as 500, not '0.5'"},
    {{"-r", "a", "--ttl", "256"}, "error: '--ttl' needs a number of hops from 0 to 255, not '256'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlayCommandLine, ::testing::ValuesIn(COMMAND_CASES));

TEST(PlayOptionValues, SpeedsAndNumbers) {
  EXPECT_EQ(2.0, parse_speed("2"));
  EXPECT_EQ(0.5, parse_speed("0.5"));
  EXPECT_EQ(1e-9, parse_speed("0.000000001"));
  for (const char* refused :
       {"", "0", "0.0", ".5", "5.", "-1", "+2", "1e3", "1,5", "0.0000000001", "1000000001", "2x"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_speed(refused).has_value());
  }
  EXPECT_EQ(0u, kit::parse_digits("0", 255));
  EXPECT_EQ(255u, kit::parse_digits("255", 255));
  EXPECT_EQ(18446744073709551615u, kit::parse_digits("18446744073709551615", UINT64_MAX));
  for (const char* refused : {"", "256", "-0", "+1", " 1", "18446744073709551616"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(kit::parse_digits(refused, refused[0] == '1' ? UINT64_MAX : 255).has_value());
  }
}

}  // namespace
}  // namespace qps::play
