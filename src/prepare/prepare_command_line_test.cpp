/*
 * Runs the command line parser over a table of argument lists and compares each outcome as one
 * line of text. describe() flattens a command or an error into that text, so a row needs only its
 * words and the expected string.
 */
#include "prepare/prepare_command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qps::prepare {
namespace {

// The command a line gives, in a form the table can spell, or the complaint.
std::string describe(std::vector<std::string_view> arguments) {
  // Tests the outcomes in the parser's own order of precedence: error, help or version, check,
  // then preparation. The request is filled only in the last case, so it must not be described
  // earlier.
  auto command = parse_prepare_command_line(arguments);
  if (!command) return "error: " + command.error().display();
  if (command->asked == kit::Asked::Help) return "help";
  if (command->asked == kit::Asked::Version) return "version";
  if (command->check_path) return "check " + *command->check_path;
  // The brackets make an empty filter visible, as "[]".
  return "prepare " + command->request.input + " > " + command->request.output + " [" +
         command->request.filter + "]";
}

struct LineCase {
  std::vector<std::string_view> arguments;
  const char* expected;
};

TEST(PrepareCommandLine, MatchesTable) {
  // Beside plain use, the rows fix finer rules: an empty value counts as a missing one, long and
  // short forms are the same option when looking for repeats, and the complaint spells the option
  // as it was typed the second time. So "-r a --read b" blames '--read'. After "--", a word such
  // as "-x" belongs to the filter.
  const LineCase rows[] = {
      {{"-r", "in.pcapng", "-w", "show.pcap"}, "prepare in.pcapng > show.pcap []"},
      {{"-w", "show.pcap", "-r", "in.pcap", "udp", "dst", "port", "9763"},
       "prepare in.pcap > show.pcap [udp dst port 9763]"},
      {{"-r", "-", "-w", "-", "udp"}, "prepare - > - [udp]"},
      {{"-r", "in", "-w", "out", "--", "-x"}, "prepare in > out [-x]"},
      {{"--read", "in", "--write", "out", "udp"}, "prepare in > out [udp]"},
      {{"--read=in", "--write=-", "--", "-x"}, "prepare in > - [-x]"},
      {{"--check=show.pcap"}, "check show.pcap"},
      {{"-r", "a", "--read", "b", "-w", "c"}, "error: '--read' given twice"},
      {{"--write", "a", "-w", "b", "-r", "c"}, "error: '-w' given twice"},
      {{"--read"}, "error: '--read' needs a file"},
      {{"--write="}, "error: '--write' needs a file"},
      {{"--reed", "in"}, "error: unknown option '--reed'"},
      {{"--check", "show.pcap"}, "check show.pcap"},
      {{"--help"}, "help"},
      {{"-r", "in", "-h"}, "help"},
      {{"-V"}, "version"},
      {{"--version", "-r", "in"}, "version"},
      {{}, "error: no input: give -r IN"},
      {{"-r", "in"}, "error: no output: give -w OUT"},
      {{"-r"}, "error: '-r' needs a file"},
      {{"-r", "", "-w", "out"}, "error: '-r' needs a file"},
      {{"-r", "in", "-w", ""}, "error: '-w' needs a file"},
      {{"--check", ""}, "error: '--check' needs a file"},
      {{"-r", "a", "-r", "b", "-w", "c"}, "error: '-r' given twice"},
      {{"-x"}, "error: unknown option '-x'"},
      {{"--check", "a", "-r", "b"}, "error: --check takes a file and nothing else"},
      {{"--check", "a", "udp"}, "error: --check takes a file and nothing else"},
  };
  for (const LineCase& row : rows) {
    std::string line;
    // Each word gets a space before it, so the trace of a failed row shows the line as typed; the
    // row without arguments gives an empty trace.
    for (std::string_view word : row.arguments) (line += ' ') += word;
    SCOPED_TRACE(line);
    // One side is a std::string, so the contents are compared and not the pointers.
    EXPECT_EQ(row.expected, describe(row.arguments));
  }
}

}  // namespace
}  // namespace qps::prepare
