#include "record/record_command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qps::record {
namespace {

// The command as one line: the action, or the request's fields that are
// set, or "error: " and the complaint.
std::string describe(const std::vector<std::string_view>& arguments) {
  auto command = parse_record_command_line(arguments);
  if (!command) return "error: " + command.error().display();
  switch (command->action) {
    case RecordCommand::Action::Help:
      return "help";
    case RecordCommand::Action::Version:
      return "version";
    case RecordCommand::Action::Record:
      break;
  }
  const RecordRequest& request = command->request;
  std::string text = "record " + request.output + " from " + request.listen;
  if (request.forward) text += " forward " + *request.forward;
  if (request.count) text += " count " + std::to_string(*request.count);
  if (request.duration) text += " ns " + std::to_string(request.duration->count());
  if (request.receive_buffer) text += " buffer " + std::to_string(*request.receive_buffer);
  if (request.interface) text += " on " + *request.interface;
  return text;
}

struct CommandCase {
  std::vector<std::string_view> arguments;
  const char* expected;
};

class RecordCommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RecordCommandLine, ParsesAsExpected) {
  EXPECT_EQ(GetParam().expected, describe(GetParam().arguments));
}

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
    {{"-w", "a", "--forward="}, "error: '--forward' needs HOST:PORT"},
    {{"-w", "a", "-x"}, "error: unknown option '-x'"},
    {{"-w", "a", "-w=b"}, "error: unknown option '-w=b'"},
    {{"-w", "a", "extra"}, "error: unexpected argument 'extra'"},
    {{"-w", "a", "--count", "0"},
     "error: '--count' needs a number of datagrams, 1 or more, not '0'"},
    {{"-w", "a", "--duration", "0.0"},
     "error: '--duration' needs a number of seconds above 0, such as 90 or 0.5, not '0.0'"},
    {{"-w", "a", "--receive-buffer", "2G"},
     "error: '--receive-buffer' needs a number of bytes, such as 65536 or 8M, up to 2047M, not "
     "'2G'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecordCommandLine, ::testing::ValuesIn(COMMAND_CASES));

TEST(RecordOptionValues, CountsSecondsAndSizes) {
  EXPECT_EQ(1u, parse_count("1"));
  EXPECT_EQ(18446744073709551615u, parse_count("18446744073709551615"));
  for (const char* refused : {"", "0", "-1", "+1", "1.0", "18446744073709551616", "1e3"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_count(refused).has_value());
  }

  using std::chrono::nanoseconds;
  EXPECT_EQ(nanoseconds(1), parse_seconds("0.000000001"));
  EXPECT_EQ(nanoseconds(90'000'000'000), parse_seconds("90"));
  EXPECT_EQ(nanoseconds(500'000'000), parse_seconds("0.5"));
  EXPECT_EQ(nanoseconds(9'223'372'036'000'000'000), parse_seconds("9223372036"));
  for (const char* refused :
       {"", "0", "0.000", ".5", "5.", "1.0000000001", "-1", "1,5", "9223372037", "1s"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_seconds(refused).has_value());
  }

  EXPECT_EQ(1, parse_size("1"));
  EXPECT_EQ(8 << 20, parse_size("8M"));
  EXPECT_EQ(1 << 30, parse_size("1G"));
  EXPECT_EQ(2147483647, parse_size("2147483647"));
  for (const char* refused : {"", "0", "0K", "K", "2147483648", "2048M", "8m", "8MiB", "-1"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_size(refused).has_value());
  }
}

}  // namespace
}  // namespace qps::record
