#include "kit/option_scan.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qps::kit {
namespace {

constexpr ValueOption OPTIONS[] = {
    {"-r", "--read", "a file"},
    {"-w", "--write", "a file"},
    {"", "--count", "a number"},
    {"-l", "--listen", "a port", true},
};
constexpr SwitchOption SWITCHES[] = {
    {"-t", "--top"},
    {"", "--wide"},
};

// What a scan found, in a form the table can spell, or the complaint.
std::string describe(std::vector<std::string_view> arguments, bool takes_operands) {
  auto scanned = scan_options(
      arguments, {.options = OPTIONS, .switches = SWITCHES, .takes_operands = takes_operands});
  if (!scanned) return "error: " + scanned.error().display();
  std::string out;
  if (scanned->help) out += "help ";
  if (scanned->version) out += "version ";
  for (std::size_t i = 0; i < scanned->values.size(); ++i) {
    if (scanned->values[i] != (scanned->every_value[i].empty()
                                   ? std::nullopt
                                   : std::optional(scanned->every_value[i].front()))) {
      return "the first value is not the first of every value";
    }
    for (const std::string& value : scanned->every_value[i]) {
      out += std::string(OPTIONS[i].long_name) + "=" + value + " ";
    }
  }
  for (std::size_t i = 0; i < scanned->switched.size(); ++i) {
    if (scanned->switched[i]) out += std::string(SWITCHES[i].long_name) + " ";
  }
  out += "[";
  for (const std::string_view word : scanned->operands) (out += word) += ';';
  return out + "]";
}

struct ScanCase {
  std::vector<std::string_view> arguments;
  bool takes_operands;
  const char* expected;
};

TEST(OptionScan, ShortAndLongFormsAreOneOption) {
  const ScanCase rows[] = {
      {{"-r", "in", "-w", "out"}, false, "--read=in --write=out []"},
      {{"--read", "in", "--write", "out"}, false, "--read=in --write=out []"},
      {{"--read=in", "--write=-"}, false, "--read=in --write=- []"},
      {{"--read==x"}, false, "--read==x []"},
      {{"-r", "-", "--count", "5"}, false, "--read=- --count=5 []"},
      // A value that looks like an option is still the value.
      {{"-r", "--write"}, false, "--read=--write []"},
      {{"-r", "a", "-r", "b"}, false, "error: '-r' given twice"},
      {{"-r", "a", "--read", "b"}, false, "error: '--read' given twice"},
      {{"--read=a", "-r", "b"}, false, "error: '-r' given twice"},
      {{"--count=1", "--count=2"}, false, "error: '--count' given twice"},
      {{"-r"}, false, "error: '-r' needs a file"},
      {{"--read"}, false, "error: '--read' needs a file"},
      {{"--read="}, false, "error: '--read' needs a file"},
      {{"--read", ""}, false, "error: '--read' needs a file"},
      {{"--count"}, false, "error: '--count' needs a number"},
      // A short form takes its value attached, with or without "=", as
      // the tool's -f does.
      {{"-rin", "-w=out"}, false, "--read=in --write=out []"},
      {{"-r-", "-w==x"}, false, "--read=- --write==x []"},
      {{"-r="}, false, "error: '-r' needs a file"},
      {{"-ra", "-rb"}, false, "error: '-r' given twice"},
      {{"-xin"}, false, "error: unknown option '-xin'"},
      // A repeatable option keeps every value, in order.
      {{"-l", "1", "--listen=2", "-l3"}, false, "--listen=1 --listen=2 --listen=3 []"},
      {{"-l"}, false, "error: '-l' needs a port"},
      {{"--bogus=1"}, false, "error: unknown option '--bogus'"},
      {{"-x"}, false, "error: unknown option '-x'"},
      {{"--help"}, false, "help []"},
      {{"-h", "-r", "in"}, false, "help --read=in []"},
      {{"-V"}, false, "version []"},
      {{"--version", "--help"}, false, "help version []"},
      // An option's error wins over help given before it.
      {{"--help", "--bogus"}, false, "error: unknown option '--bogus'"},
      {{"word"}, false, "error: unexpected argument 'word'"},
      {{"-"}, false, "error: unexpected argument '-'"},
      {{"--"}, false, "error: unknown option '--'"},
      // With operands: the first word, or what follows "--", starts them.
      {{"-r", "a", "udp", "-w", "b"}, true, "--read=a [udp;-w;b;]"},
      {{"-r", "a", "--", "-h"}, true, "--read=a [-h;]"},
      {{"-", "x"}, true, "[-;x;]"},
      {{"--", "--"}, true, "[--;]"},
      {{"-x", "udp"}, true, "error: unknown option '-x'"},
      {{}, true, "[]"},
      // An empty word is a word, though an option has no short form.
      {{""}, false, "error: unexpected argument ''"},
      {{"-r", "a", "", "-t"}, true, "--read=a [;-t;]"},
  };
  for (const ScanCase& row : rows) {
    std::string line;
    for (const std::string_view word : row.arguments) (line += ' ') += word;
    SCOPED_TRACE(line + (row.takes_operands ? " (with operands)" : ""));
    EXPECT_EQ(row.expected, describe(row.arguments, row.takes_operands));
  }
}

TEST(OptionScan, SwitchesTakeNoValue) {
  const ScanCase rows[] = {
      {{"-t"}, false, "--top []"},
      {{"--top", "--wide", "-r", "a"}, false, "--read=a --top --wide []"},
      // Given twice a switch is refused, as a value option is; -h and -V
      // ask the same however often.
      {{"--wide", "--wide"}, false, "error: '--wide' given twice"},
      {{"-t", "--top"}, false, "error: '--top' given twice"},
      {{"-h", "--help", "-V", "-V"}, false, "help version []"},
      // The word after a switch is no value of it.
      {{"--top", "udp"}, true, "--top [udp;]"},
      {{"--top", "udp"}, false, "error: unexpected argument 'udp'"},
      {{"--", "--top"}, true, "[--top;]"},
      // "=" gives no switch a value: the name is then no option, as with --help=1.
      {{"--top=1"}, false, "error: unknown option '--top'"},
      {{"--wide="}, true, "error: unknown option '--wide'"},
      {{"--help=1"}, false, "error: unknown option '--help'"},
      {{"-t=1"}, false, "error: unknown option '-t=1'"},
      // Only the forms in the table: --wide has no short form.
      {{"-w"}, false, "error: '-w' needs a file"},
      {{"-"}, true, "[-;]"},
  };
  for (const ScanCase& row : rows) {
    std::string line;
    for (const std::string_view word : row.arguments) (line += ' ') += word;
    SCOPED_TRACE(line + (row.takes_operands ? " (with operands)" : ""));
    EXPECT_EQ(row.expected, describe(row.arguments, row.takes_operands));
  }
}

TEST(OptionScan, ComplaintsQuoteAsTheProgramAsks) {
  const auto bracketed = [](std::string_view text) { return "<" + std::string(text) + ">"; };
  const std::vector<std::string_view> arguments = {"--writ", "x"};
  auto scanned = scan_options(arguments, {.options = OPTIONS, .quote = +bracketed});
  ASSERT_FALSE(scanned);
  EXPECT_EQ("unknown option <--writ>", scanned.error().display());
}

// What the command line asks for, and the filter expression its operands
// make, as one line.
std::string asked_and_operands(std::vector<std::string_view> arguments) {
  auto scanned = scan_options(arguments, {.options = OPTIONS, .takes_operands = true});
  if (!scanned) return "error: " + scanned.error().display();
  const char* asked = "";
  switch (scanned->asked()) {
    case Asked::Work:
      asked = "work";
      break;
    case Asked::Help:
      asked = "help";
      break;
    case Asked::Version:
      asked = "version";
      break;
  }
  return std::string(asked) + " [" + scanned->joined_operands() + "]";
}

TEST(OptionScan, HelpWinsOverTheVersionAndBothOverTheWork) {
  const std::pair<std::vector<std::string_view>, const char*> rows[] = {
      {{"-r", "a", "udp", "port", "9"}, "work [udp port 9]"},
      {{"-V", "-r", "a"}, "version []"},
      {{"-V", "-h"}, "help []"},
      {{"-h", "-V", "udp"}, "help [udp]"},
      // An empty word adds nothing to the expression.
      {{"--", "", "x"}, "work [x]"},
      {{}, "work []"},
  };
  for (const auto& [arguments, expected] : rows) {
    EXPECT_EQ(expected, asked_and_operands(arguments));
  }
}

}  // namespace
}  // namespace qps::kit
