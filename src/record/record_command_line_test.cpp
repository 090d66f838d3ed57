/*
 * Tests the recorder's command line at two levels. The first runs whole argument lists through
 * parse_record_command_line and compares a one-line description of the command or its error, so
 * the wording of the complaints is fixed here too. The second calls the value parsers directly
 * with numbers at and around their limits, where a refusal is told apart as malformed or too
 * large. A changed message, default or limit therefore shows up as a changed string in a table.
 */
#include "record/record_command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace qps::record {
namespace {

// The command as one line: the action, or the request's fields that are
// set, or "error: " and the complaint.
std::string describe(const std::vector<std::string_view>& arguments) {
  // The vector converts to the span the parser takes.
  auto command = parse_record_command_line(arguments);
  if (!command) return "error: " + command.error().display();
  if (command->asked == kit::Asked::Help) return "help";
  if (command->asked == kit::Asked::Version) return "version";
  const RecorderRequest& request = command->request;
  // Optional fields add text only when set, so one that is set by mistake breaks the comparison
  // just as a wrong value does.
  std::string text = "record " + request.output + " from";
  for (const std::string& listen : request.listens) text += " " + listen;
  if (request.forward) text += " forward " + *request.forward;
  if (request.count) text += " count " + std::to_string(*request.count);
  if (request.duration) text += " ns " + std::to_string(request.duration->count());
  if (request.receive_buffer) text += " buffer " + std::to_string(*request.receive_buffer);
  if (request.interface) text += " on " + *request.interface;
  return text;
}

// The views point into string literals, which live as long as the program, so the static table
// below can hold them.
struct CommandCase {
  std::vector<std::string_view> arguments;
  const char* expected;
};

class RecordCommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RecordCommandLine, ParsesAsExpected) {
  EXPECT_EQ(GetParam().expected, describe(GetParam().arguments));
}

// The rows also fix which complaint wins. Errors of the scan come first, so an unknown option
// after "--help" is still an error; then help and version, which need no output; then the missing
// output; and last the values of count, duration and buffer.
const CommandCase COMMAND_CASES[] = {
    {{"-w", "show.pcap"}, "record show.pcap from 0.0.0.0:9763"},
    {{"-w", "-", "-l", "[::]:9000"}, "record - from [::]:9000"},
    {{"-l", "9000", "-w", "show.pcap", "--forward", "host:9763", "--count", "12", "--duration",
      "1.5", "--receive-buffer", "64K"},
     "record show.pcap from 9000 forward host:9763 count 12 ns 1500000000 buffer 65536"},
    {{"-w", "show.pcap", "--count=3", "--duration=2", "--forward=127.0.0.1:1"},
     "record show.pcap from 0.0.0.0:9763 forward 127.0.0.1:1 count 3 ns 2000000000"},
    {{"-w", "a", "-l", "239.1.2.3:9763", "--interface", "veth0"},
     "record a from 239.1.2.3:9763 on veth0"},
    {{"-w", "a", "--interface"}, "error: '--interface' needs an interface name"},
    // The long forms, with the value after them or after "=".
    {{"--write", "show.pcap", "--listen", "127.0.0.1:9000"},
     "record show.pcap from 127.0.0.1:9000"},
    {{"--write=-", "--listen=9000"}, "record - from 9000"},
    {{"-w", "a", "--write", "b"}, "error: '--write' given twice"},
    // Given again: every listen, in order; what they resolve to is the run's.
    {{"--listen", "1", "-l", "2", "-w", "a", "-l239.255.0.1:5568"},
     "record a from 1 2 239.255.0.1:5568"},
    {{"-w", "a", "-l", "5000", "-l", "5000"}, "record a from 5000 5000"},
    {{"-w", "a", "--forward", "host"}, "record a from 0.0.0.0:9763 forward host"},
    {{"--listen"}, "error: '--listen' needs [ADDR:]PORT"},
    {{"--write="}, "error: '--write' needs a file"},
    {{"--help", "--bogus-later"}, "error: unknown option '--bogus-later'"},
    {{"-w", "show.pcap", "-h"}, "help"},
    {{"--version"}, "version"},
    {{"-V", "-w", "show.pcap"}, "version"},
    {{}, "error: no output: give -w OUT"},
    {{"-l", "9000"}, "error: no output: give -w OUT"},
    {{"-w"}, "error: '-w' needs a file"},
    {{"-w", ""}, "error: '-w' needs a file"},
    {{"-w", "a", "-w", "b"}, "error: '-w' given twice"},
    {{"-w", "a", "-l"}, "error: '-l' needs [ADDR:]PORT"},
    {{"-w", "a", "--forward="}, "error: '--forward' needs HOST[:PORT]"},
    {{"-w", "a", "--forward", "a:1", "--forward", "b:2"}, "error: '--forward' given twice"},
    {{"-w", "a", "-x"}, "error: unknown option '-x'"},
    {{"-w", "a", "-w=b"}, "error: '-w' given twice"},
    {{"-w", "a", "extra"}, "error: unexpected argument 'extra'"},
    {{"-w", "a", "ex\ntra"}, "error: unexpected argument 'ex\\ntra'"},
    {{"-w", "a", "--count", "0"},
     "error: '--count' needs a number of datagrams, 1 or more, not '0'"},
    {{"-w", "a", "--count", "18446744073709551616"},
     "error: '--count' takes at most 18446744073709551615 datagrams, not '18446744073709551616'"},
    {{"-w", "a", "--duration", "0.0"},
     "error: '--duration' needs a time above 0, in seconds or with s, m or h, such as 90, 0.5, "
     "90s, 1.5m or 2h, not '0.0'"},
    {{"-w", "a", "--duration", "9223372037"},
     "error: '--duration' takes at most 9223372036.854775807 seconds (292 years), not "
     "'9223372037'"},
    {{"-w", "a", "--duration", "9223372036.854775808"},
     "error: '--duration' takes at most 9223372036.854775807 seconds (292 years), not "
     "'9223372036.854775808'"},
    {{"-w", "a", "--duration", "9223372036.854775807"},
     "record a from 0.0.0.0:9763 ns 9223372036854775807"},
    {{"-w", "a", "--duration=1.5m"}, "record a from 0.0.0.0:9763 ns 90000000000"},
    {{"-w", "a", "--receive-buffer", "2G"},
     "error: '--receive-buffer' needs a number of bytes, such as 65536 or 8M, up to 2047M, not "
     "'2G'"},
};

// Makes each row a test of its own, so that one failing row does not hide the others.
INSTANTIATE_TEST_SUITE_P(Cases, RecordCommandLine, ::testing::ValuesIn(COMMAND_CASES));

// A parsed value as text: the number, or why it was refused.
template <typename T>
std::string value_or_problem(const Result<T, ValueProblem>& parsed) {
  // Both problems become words, so that one table column can hold a number or a refusal.
  if (!parsed) return parsed.error() == ValueProblem::TooLarge ? "too large" : "malformed";
  // Chosen when compiled: std::to_string takes no duration, and a plain integer has no count(), so
  // an ordinary if would not compile for either type.
  if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return std::to_string(parsed->count());
  } else {
    return std::to_string(*parsed);
  }
}

TEST(RecordOptionValues, CountsSecondsAndSizes) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The limit is 2^64 - 1, and the next number is too large with or without zeros in front. Zero
  // is malformed rather than a value, and signs, points and exponents are refused although
  // parse_seconds takes the last two.
  constexpr Case COUNTS[] = {
      {"1", "1"},
      {"007", "7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "too large"},
      {"000018446744073709551616", "too large"},
      {"99999999999999999999999", "too large"},
      {"", "malformed"},
      {"0", "malformed"},
      {"000", "malformed"},
      {"-1", "malformed"},
      {"+1", "malformed"},
      {"1.0", "malformed"},
      {"1e3", "malformed"},
  };
  // The trace names the row's text in a failure, as all rows share one test.
  for (const Case& row : COUNTS) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.expected, value_or_problem(parse_count(row.text)));
  }

  // The rows follow the parser's paths. "2.5e-1" becomes digits "25" with power -2, so shift is 7
  // and the result 250'000'000. "9223372037" needs 19 places, which passes the length check, and
  // is refused while multiplying; "1e19" needs 29 and is refused by the length alone. "0x10" stops
  // at the x, with text left over.
  constexpr Case DURATIONS[] = {
      {"0.000000001", "1"},
      {"90", "90000000000"},
      {"0.5", "500000000"},
      {".5", "500000000"},
      {"5.", "5000000000"},
      {"1e2", "100000000000"},
      {"1E+2", "100000000000"},
      {"2.5e-1", "250000000"},
      {"90s", "90000000000"},
      {"1m", "60000000000"},
      {"1.5m", "90000000000"},
      {"2h", "7200000000000"},
      {".5h", "1800000000000"},
      // Past the nanosecond: rounded up, so that nothing above 0 becomes 0.
      {"1.0000000001", "1000000001"},
      {"0.0000000001", "1"},
      {"1e-30", "1"},
      {"9223372036", "9223372036000000000"},
      {"9223372036.854775807", "9223372036854775807"},
      {"9223372036.854775808", "too large"},
      {"9223372037", "too large"},
      {"4294967296h", "too large"},
      {"1e19", "too large"},
      {"1e999999999999", "too large"},
      {"", "malformed"},
      {"0", "malformed"},
      {"0.000", "malformed"},
      {"0e5", "malformed"},
      {".", "malformed"},
      {"s", "malformed"},
      {"-1", "malformed"},
      {"+1", "malformed"},
      {"1,5", "malformed"},
      {"1e", "malformed"},
      {"e2", "malformed"},
      {"1ms", "malformed"},
      {"1 s", "malformed"},
      {"1d", "malformed"},
      {"inf", "malformed"},
      {"nan", "malformed"},
      {"0x10", "malformed"},
  };
  for (const Case& row : DURATIONS) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.expected, value_or_problem(parse_seconds(row.text)));
  }

  // An empty optional equals no number, so these comparisons also check that there is a value.
  EXPECT_EQ(1, parse_size("1"));
  EXPECT_EQ(8 << 20, parse_size("8M"));
  // The largest size in whole G: 2G is 2^31, one more than an int holds.
  EXPECT_EQ(1 << 30, parse_size("1G"));
  EXPECT_EQ(2147483647, parse_size("2147483647"));
  // Refused for different reasons: nothing or zero before the unit, a product of 2^31 in
  // "2147483648" and "2048M", and endings that are no unit, since only a single capital K, M or G
  // counts.
  for (const char* refused : {"", "0", "0K", "K", "2147483648", "2048M", "8m", "8MiB", "-1"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_size(refused).has_value());
  }
}

}  // namespace
}  // namespace qps::record
