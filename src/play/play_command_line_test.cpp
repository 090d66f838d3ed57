/*
 * Checks the play command line by turning each parse result into one line of text and comparing
 * that line with the expected one. A table pairs argument lists with such lines, and a
 * parameterized test runs the parser on each pair, so accepted commands, help, version and
 * complaints are all checked the same way. Error texts are compared word for word, so rewording a
 * message means changing its entry here. A separate test calls the number readers directly, for
 * limits the table does not reach.
 */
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
  // 2026-12-17 12:00:00 UTC.
  constexpr std::int64_t NOW_NS = 1'797'508'800'000'000'000;
  // The current time is passed in rather than read, so that no expected line depends on when the
  // test runs.
  auto command = parse_play_command_line(arguments, NOW_NS);
  if (!command) return "error: " + command.error().display();
  // Help and version return before the request is looked at, as its fields count only when work is
  // asked for.
  if (command->asked == kit::Asked::Help) return "help";
  if (command->asked == kit::Asked::Version) return "version";
  const PlayRequest& request = command->request;
  std::string text = "play " + request.input + " to " + request.destination;
  // A fixed destination gets no marker, so a line without one also says that the mode is neither
  // of these two.
  if (request.mode == DestinationMode::CapturedPort) text += " (captured ports)";
  if (request.mode == DestinationMode::Captured) text += " (as captured)";
  for (const MapRule& rule : request.maps) text += " map " + rule.text;
  if (request.keep_source_ports) text += " from captured ports";
  if (request.source) text += " from " + *request.source;
  // Counted in nanoseconds: "1:30" is 90 s and shows as 90000000000, "1:02:03.5" is 3600 + 120 +
  // 3.5 s and shows as 3723500000000.
  if (request.part.from) text += " part from " + std::to_string(request.part.from->count());
  if (request.part.to) text += " part to " + std::to_string(request.part.to->count());
  if (request.at_ns) text += " at " + std::to_string(*request.at_ns);
  if (request.wait_for) text += " on a datagram to " + *request.wait_for;
  if (request.top_speed) text += " top-speed";
  // Shown only when it differs from the normal speed. std::to_string writes six decimals, so 2
  // appears as "2.000000", and a factor below a millionth would be hard to tell from 0 here.
  if (request.speed != 1.0) text += " speed " + std::to_string(request.speed);
  // Printed for every accepted command, so the table also pins the defaults: without --loop and
  // --pass-gap a line ends its timing with "passes 1 gap 500".
  text += " passes " + std::to_string(request.passes) + " gap " +
          std::to_string(request.pass_gap.count());
  // Tests whether a value is present, not whether it is nonzero: a given 0 would show as "ttl 0",
  // unlike an option left out.
  if (request.ttl) text += " ttl " + std::to_string(*request.ttl);
  if (request.interface) text += " on " + *request.interface;
  if (request.broadcast) text += " broadcast";
  // The brackets mark where the joined expression begins and ends, so a stray space at either end
  // would fail the comparison.
  if (!request.filter.empty()) text += " filter [" + request.filter + "]";
  return text;
}

// The views do not own their text. The entries below use string literals, which live as long as
// the program; a temporary string would leave a view dangling.
struct CommandCase {
  std::vector<std::string_view> arguments;
  const char* expected;
};

class PlayCommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(PlayCommandLine, ParsesAsExpected) {
  // One side is a std::string, so the texts are compared, not the pointers.
  EXPECT_EQ(GetParam().expected, describe(GetParam().arguments));
}

// Complaints name the option as it was typed: "-d" in one entry, "--source" in another. The
// absolute --at entry is 8 h 0.5 s after the fixed noon: 1797508800 + 28800 = 1797537600 s, then
// the half second.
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
    // Where to: one destination, each datagram's captured port on a host,
    // or each datagram's captured destination, rewritten by --map.
    {{"-r", "a", "-d", "10.0.0.1"}, "play a to 10.0.0.1 (captured ports) passes 1 gap 500"},
    {{"-r", "a", "-d", "[::1]"}, "play a to [::1] (captured ports) passes 1 gap 500"},
    {{"-r", "a", "--keep-destinations"}, "play a to * (as captured) passes 1 gap 500"},
    {{"-r", "a", "-d", "*", "--keep-destinations"}, "play a to * (as captured) passes 1 gap 500"},
    {{"-r", "a", "-d", "h:9", "--keep-destinations"},
     "error: '--keep-destinations' and '-d h:9' exclude each other"},
    {{"-r", "a", "-d", "h", "--keep-destinations"},
     "error: '--keep-destinations' and '-d h' exclude each other"},
    {{"-r", "a", "-d", "h", "--map", "10.0.0.0/8=127.0.0.1", "--map=:5568=:5569"},
     "play a to h (captured ports) map 10.0.0.0/8=127.0.0.1 map :5568=:5569 passes 1 gap 500"},
    {{"-r", "a", "--map", "10.0.0.1=127.0.0.1"},
     "error: '--map' rewrites captured destinations: give -d HOST or --keep-destinations"},
    {{"-r", "a", "--keep-destinations", "--map", "10.0.0.1"},
     "error: '--map' '10.0.0.1': no '=' between what to match and where to send; such as "
     "10.0.0.0/8=127.0.0.1 or :5568=:5569"},
    {{"-r", "a", "--keep-source-ports"},
     "play a to 127.0.0.1:9763 from captured ports passes 1 gap 500"},
    {{"-r", "a", "-s", "1", "--keep-source-ports"},
     "error: '-s' and '--keep-source-ports' exclude each other"},
    // Standard input is read once.
    {{"-r", "-", "--loop", "1"}, "play - to 127.0.0.1:9763 passes 1 gap 500"},
    {{"-r", "-", "--loop", "2"},
     "error: '-r -' plays standard input once: '--loop' needs a file, which each pass reads "
     "anew"},
    {{"-r", "-", "--keep-destinations"},
     "error: '-r -' plays standard input once: to send each datagram to its own destination or "
     "from its own port, the player reads the capture twice, so give a file"},
    // A part of the capture, and a start on cue.
    {{"-r", "a", "--from", "1:30", "--to", "1:02:03.5"},
     "play a to 127.0.0.1:9763 part from 90000000000 part to 3723500000000 passes 1 gap 500"},
    {{"-r", "a", "--from", "10", "--to", "5"},
     "error: '--from' 10.000 s is not before '--to' 5.000 s"},
    {{"-r", "a", "--to", "1:75"},
     "error: '--to' needs a time into the capture, seconds or [[H:]M:]S[.frac] such as 90 or "
     "1:30.5, not '1:75'"},
    {{"-r", "a", "--at", "2026-12-17T20:00:00.5Z"},
     "play a to 127.0.0.1:9763 at 1797537600500000000 passes 1 gap 500"},
    {{"-r", "a", "--at", "@1797537600"},
     "play a to 127.0.0.1:9763 at 1797537600000000000 passes 1 gap 500"},
    {{"-r", "a", "--at", "noon"},
     "error: '--at' needs HH:MM:SS[.frac] (local time), an RFC 3339 time such as "
     "2026-12-17T20:00:00Z, or @SECONDS since the epoch, not 'noon'"},
    {{"-r", "a", "--at", "@1", "--wait-for", "7000"},
     "error: '--at' and '--wait-for' exclude each other"},
    {{"-r", "a", "--wait-for", "239.1.2.3:7000"},
     "play a to 127.0.0.1:9763 on a datagram to 239.1.2.3:7000 passes 1 gap 500"},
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
    {{"-r", "a", "-d"}, "error: '-d' needs HOST:PORT or HOST"},
    {{"-r", "a", "--source="}, "error: '--source' needs [ADDR:]PORT"},
    {{"-r", "a", "--bogus"}, "error: unknown option '--bogus'"},
    {{"-r", "a", "--speed", "0"},
     "error: '--speed' needs a factor above 0, such as 2 or 0.5, not '0'"},
    {{"-r", "a", "--loop", "-1"}, "error: '--loop' needs a number of passes, 0 for ever, not '-1'"},
    {{"-r", "a", "--pass-gap", "0.5"},
     "error: '--pass-gap' needs a number of milliseconds, such as 500, not '0.5'"},
    {{"-r", "a", "--ttl", "256"}, "error: '--ttl' needs a number of hops from 0 to 255, not '256'"},
};

// Makes one test per entry, named by its index; an entry put in the middle renumbers those after
// it.
INSTANTIATE_TEST_SUITE_P(Cases, PlayCommandLine, ::testing::ValuesIn(COMMAND_CASES));

TEST(PlayOptionValues, SpeedsAndNumbers) {
  // The result is an optional compared with a plain value, so a refused text fails the check
  // instead of being dereferenced.
  EXPECT_EQ(2.0, parse_speed("2"));
  EXPECT_EQ(0.5, parse_speed("0.5"));
  // Nine decimals, the most that are accepted; the list below has the same number with a tenth,
  // which is refused.
  EXPECT_EQ(1e-9, parse_speed("0.000000001"));
  for (const char* refused :
       {"", "0", "0.0", ".5", "5.", "-1", "+2", "1e3", "1,5", "0.0000000001", "1000000001", "2x"}) {
    // Adds the text under test to a failure message, which would otherwise not tell which turn of
    // the loop failed.
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_speed(refused).has_value());
  }
  EXPECT_EQ(0u, kit::parse_digits("0", 255));
  EXPECT_EQ(255u, kit::parse_digits("255", 255));
  // The largest 64-bit value must still be read; the list below refuses the number one above it,
  // which would overflow.
  EXPECT_EQ(18446744073709551615u, kit::parse_digits("18446744073709551615", UINT64_MAX));
  for (const char* refused : {"", "256", "-0", "+1", " 1", "18446744073709551616"}) {
    SCOPED_TRACE(refused);
    // The first character picks the limit: only the 20-digit entry starts with '1' and is held
    // against the 64-bit maximum, the others against 255. An added "1000", meant as too large for
    // 255, would get the wide limit too. For the empty text, index 0 is the terminating null,
    // which is valid to read.
    EXPECT_FALSE(kit::parse_digits(refused, refused[0] == '1' ? UINT64_MAX : 255).has_value());
  }
}

}  // namespace
}  // namespace qps::play
