/*
 * Checks the argument parser and its helpers against tables of argument lists and the exact
 * results they must give. Each ParseCase row runs as a test of its own: its arguments, terminal
 * flag and TERM go into parse_arguments, and outcome_of, status_of and describe reduce the
 * returned variant to the three values the row states. The expected texts that rows share are
 * objects at namespace scope which CASES reads while it is being initialised, so they have to stay
 * defined above it. Plain tests after the table cover option lookup, views that outlive a move,
 * and the name taken from argv[0].
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/expected_texts.hpp"

namespace qps {
namespace {

// What a row expects: a parse (the text is "capture_path|destination" of its
// ReplayOptions) or an exit with its full text.
enum class Outcome { Parsed, Help, Version, Error };

// One row of CASES: the input of a parse and its whole expected result. It is an aggregate, so row
// literals fill the members in declaration order, and moving a member means changing every row.
// The last two members have defaults: a row that stops after its text runs as if standard error
// were no terminal and TERM were unset.
struct ParseCase {
  // Ends up as the last part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores and wants no duplicates.
  std::string name;
  // The whole argv, program name first; an empty list means there is not even an argv[0]. The
  // views point at string literals, so they stay valid for the whole run.
  std::vector<std::string_view> args;
  Outcome outcome;
  // A successful parse carries no exit status; its rows say 0 because status_of returns 0 for it.
  int status;
  std::string text;
  // Takes the place of the isatty check that parse_command_line makes on standard error. While it
  // is false, term has no effect, because colour needs both a terminal and a TERM other than
  // "dumb".
  bool terminal = false;
  // nullopt is an unset TERM. That differs from "dumb": on a terminal it still gives coloured
  // errors, as ColouredWithoutTerm expects.
  std::optional<std::string_view> term = std::nullopt;
};

// Keeps test names and failure messages readable instead of a byte dump.
void PrintTo(const ParseCase& row, std::ostream* out) { *out << row.name; }

// Objects in one source file are initialised in the order of their definitions. CASES copies this
// string and also calls help_screen_with, which reads it, so below CASES it would be read before
// its constructor had run.
const std::string HELP_SCREEN(testing::HELP_SCREEN);

// The help screen under another title and with another name in its usage
// line.
std::string help_screen_with(std::string_view title, std::string_view name) {
  // Both replacements edit in place, so they work on a copy and leave the shared string intact for
  // the rows that expect it unchanged.
  std::string text = HELP_SCREEN;
  // The pattern includes the indent and the space after the name, which ties the match to an
  // indented line. Adding 4 steps over the indent, so just the 8 characters of "replayer" are
  // swapped and the space behind them stays. The help text must contain such a line for the offset
  // to mean anything.
  text.replace(text.find("    replayer ") + 4, std::string_view("replayer").size(), name);
  // The title is whatever stands before the first space, and that space is kept. A title of
  // another length does no harm here, since the usage line has already been edited and no earlier
  // offset is used again. The two names are separate parameters because they can differ: for "my
  // replayer" the title has a hyphen while the usage line keeps the space.
  text.replace(0, text.find(' '), title);
  return text;
}

// The program name does not show here: "replayer" and "/usr/bin/replayer" both expect this line,
// while a name with a space gives the title "my-replayer" instead. The space before the newline is
// part of the expected text.
const std::string VERSION_LINE = "quarlo-packet-send \n";
// Written out instead of being built from DEFAULT_CAPTURE_FILE and DEFAULT_HOST, so changing
// either constant makes the rows that use it fail.
const std::string DEFAULTS = "three_dancers_animation.pcap|127.0.0.1:9763";

// Near-identical rows pin down the order of the checks. In "-f -h" the second switch clears the
// pending file, so host is pending at the end and gets named. In "-f -h x" host has its value, and
// the loop in finish() then finds file with one appearance and no value. "-f a -f" ends with file
// pending but already holding "a", so it is reported as repeated. In new rows, a byte escape such
// as "\xff" must not be followed directly by a hex digit, which would be read as part of the
// escape.
const ParseCase CASES[] = {
    // Parses.
    {"NoArguments", {"replayer"}, Outcome::Parsed, 0, DEFAULTS},
    {"EmptyArgv", {}, Outcome::Parsed, 0, DEFAULTS},
    {"LongOptionsSeparateValues",
     {"replayer", "--file", "scene.pcap", "--host", "localhost:9000"},
     Outcome::Parsed,
     0,
     "scene.pcap|localhost:9000"},
    {"ShortAttachedValue",
     {"replayer", "-fscene.pcap"},
     Outcome::Parsed,
     0,
     "scene.pcap|127.0.0.1:9763"},
    {"ShortEqualsValue",
     {"replayer", "-f=scene.pcap"},
     Outcome::Parsed,
     0,
     "scene.pcap|127.0.0.1:9763"},
    {"ShortDropsEveryLeadingEquals",
     {"replayer", "-h==x"},
     Outcome::Parsed,
     0,
     "three_dancers_animation.pcap|x"},
    {"ShortSingleCharacterValue", {"replayer", "-fx"}, Outcome::Parsed, 0, "x|127.0.0.1:9763"},
    {"LongDoubleEquals", {"replayer", "--file==x"}, Outcome::Parsed, 0, "x|127.0.0.1:9763"},
    {"LongValueKeepsLaterEquals",
     {"replayer", "--file=a=b"},
     Outcome::Parsed,
     0,
     "a=b|127.0.0.1:9763"},
    {"LongEmptyAttachedValue", {"replayer", "--file="}, Outcome::Parsed, 0, "|127.0.0.1:9763"},
    {"ShortEmptyAttachedValue", {"replayer", "-f="}, Outcome::Parsed, 0, "|127.0.0.1:9763"},
    {"EmptySeparateValue", {"replayer", "-f", ""}, Outcome::Parsed, 0, "|127.0.0.1:9763"},
    {"LoneDashIsAValue", {"replayer", "-f", "-"}, Outcome::Parsed, 0, "-|127.0.0.1:9763"},
    {"WordTakenVerbatim",
     {"replayer", "-h", "=a b,c"},
     Outcome::Parsed,
     0,
     "three_dancers_animation.pcap|=a b,c"},
    {"ThreeDashesWorkLikeTwo",
     {"replayer", "---host", "h:1"},
     Outcome::Parsed,
     0,
     "three_dancers_animation.pcap|h:1"},
    {"LoneDoubleDashChangesNothing", {"replayer", "--"}, Outcome::Parsed, 0, DEFAULTS},
    {"DoubleDashAfterValue", {"replayer", "-f", "a", "--"}, Outcome::Parsed, 0, "a|127.0.0.1:9763"},

    // Help and version.
    {"Help", {"replayer", "--help"}, Outcome::Help, 0, HELP_SCREEN},
    {"HelpIgnoresAttachedValue", {"replayer", "--help=x"}, Outcome::Help, 0, HELP_SCREEN},
    {"HelpWithThreeDashes", {"replayer", "---help"}, Outcome::Help, 0, HELP_SCREEN},
    {"HelpWhileValueIsPending", {"replayer", "--file", "--help"}, Outcome::Help, 0, HELP_SCREEN},
    {"HelpBeforeRepeatedOption",
     {"replayer", "-f", "a", "-f", "b", "--help", "x"},
     Outcome::Help,
     0,
     HELP_SCREEN},
    {"HelpNeverColoured", {"replayer", "--help"}, Outcome::Help, 0, HELP_SCREEN, true, "xterm"},
    {"HelpShowsLastPathComponent",
     {"/opt/replay/bin/replayer", "--help"},
     Outcome::Help,
     0,
     HELP_SCREEN},
    {"HelpTitleFromNameWithSpace",
     {"/tmp/my replayer", "--help"},
     Outcome::Help,
     0,
     help_screen_with("my-replayer", "my replayer")},
    {"ShortVersion", {"replayer", "-V"}, Outcome::Version, 0, VERSION_LINE},
    {"LongVersion", {"/usr/bin/replayer", "--version"}, Outcome::Version, 0, VERSION_LINE},
    {"VersionIgnoresRestOfShortSwitch", {"replayer", "-Vx"}, Outcome::Version, 0, VERSION_LINE},
    {"VersionTitleFromNameWithSpace",
     {"./my replayer", "-V"},
     Outcome::Version,
     0,
     "my-replayer \n"},

    // Unexpected arguments.
    {"WordWithoutOption",
     {"replayer", "scene.pcap"},
     Outcome::Error,
     1,
     "error: Found argument 'scene.pcap' which wasn't expected, or isn't valid in this context\n"
     "\n"
     "USAGE:\n"
     "    replayer [OPTIONS]\n"
     "\n"
     "For more information try --help\n"},
    {"MistypedLongNameGetsSuggestion",
     {"replayer", "--fil", "x"},
     Outcome::Error,
     1,
     std::string(testing::MISTYPED_FILE_ERROR)},
    {"SuggestedFlagJoinsUsage",
     {"replayer", "--hel"},
     Outcome::Error,
     1,
     "error: Found argument '--hel' which wasn't expected, or isn't valid in this context\n"
     "\tDid you mean --help?\n\nUSAGE:\n    replayer --help\n\n"
     "For more information try --help\n"},
    {"SuggestionAfterGivenOption",
     {"replayer", "-f", "a", "--verison"},
     Outcome::Error,
     1,
     "error: Found argument '--verison' which wasn't expected, or isn't valid in this context\n"
     "\tDid you mean --version?\n\nUSAGE:\n    replayer --file <FILE> --version\n\n"
     "For more information try --help\n"},
    {"ManyDashesAndValueShownAsName",
     {"replayer", "---fiel=3"},
     Outcome::Error,
     1,
     "error: Found argument '--fiel' which wasn't expected, or isn't valid in this context\n"
     "\tDid you mean --file?\n\nUSAGE:\n    replayer --file <FILE>\n\n"
     "For more information try --help\n"},
    {"UpperCaseNameGetsNoSuggestion",
     {"replayer", "--FILE", "x"},
     Outcome::Error,
     1,
     "error: Found argument '--FILE' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"ShortNameAsLongGetsNoSuggestion",
     {"replayer", "--f", "x"},
     Outcome::Error,
     1,
     "error: Found argument '--f' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"ErrorBeforeHelpWins",
     {"replayer", "--bogus", "--help"},
     Outcome::Error,
     1,
     "error: Found argument '--bogus' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"PendingOptionDoesNotTakeLongSwitch",
     {"replayer", "-f", "--x"},
     Outcome::Error,
     1,
     "error: Found argument '--x' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer --file <FILE>\n\nFor more information try --help\n"},
    {"EmptyLongName",
     {"replayer", "--=x"},
     Outcome::Error,
     1,
     "error: Found argument '--' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"UnknownShortCharacter",
     {"replayer", "-x"},
     Outcome::Error,
     1,
     "error: Found argument '-x' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"UnknownShortCharacterFirstOfCluster",
     {"replayer", "-xf"},
     Outcome::Error,
     1,
     "error: Found argument '-x' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"ShortCharacterIsAScalarValue",
     {"replayer", "-\u00e9f"},
     Outcome::Error,
     1,
     "error: Found argument '-\u00e9' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"WordAfterDoubleDashWhilePending",
     {"replayer", "-f", "--", "x"},
     Outcome::Error,
     1,
     "error: Found argument 'x' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer --file <FILE>\n\nFor more information try --help\n"},
    {"SecondDoubleDashIsAWord",
     {"replayer", "--", "--"},
     Outcome::Error,
     1,
     "error: Found argument '--' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"SecondValueIsAWord",
     {"replayer", "-f", "a", "b"},
     Outcome::Error,
     1,
     "error: Found argument 'b' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer --file <FILE>\n\nFor more information try --help\n"},
    {"EmptyWord",
     {"replayer", ""},
     Outcome::Error,
     1,
     "error: Found argument '' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"UsageShowsLastPathComponent",
     {"/opt/replay/bin/replayer", "x"},
     Outcome::Error,
     1,
     "error: Found argument 'x' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"UsageKeepsSpaceInName",
     {"./my replayer", "x"},
     Outcome::Error,
     1,
     "error: Found argument 'x' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    my replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"UsageWithoutArgvZero",
     {"", "x"},
     Outcome::Error,
     1,
     "error: Found argument 'x' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    quarlo-packet-send [OPTIONS]\n\nFor more information try --help\n"},

    // Missing and repeated values.
    {"LoneShortHostIsNotHelp",
     {"replayer", "-h"},
     Outcome::Error,
     1,
     "error: The argument '--host <HOST>' requires a value but none was supplied\n"
     "\n"
     "USAGE:\n"
     "    replayer --host <HOST>\n"
     "\n"
     "For more information try --help\n"},
    {"FileLastWithoutValue",
     {"replayer", "-f"},
     Outcome::Error,
     1,
     "error: The argument '--file <FILE>' requires a value but none was supplied\n"
     "\nUSAGE:\n    replayer --file <FILE>\n\nFor more information try --help\n"},
    {"SwitchCutsOffPendingValue",
     {"replayer", "-f", "-h", "x"},
     Outcome::Error,
     1,
     "error: The argument '--file <FILE>' requires a value but none was supplied\n"
     "\nUSAGE:\n    replayer --file <FILE> --host <HOST>\n\nFor more information try --help\n"},
    {"PendingOptionCheckedFirst",
     {"replayer", "-f", "-h"},
     Outcome::Error,
     1,
     "error: The argument '--host <HOST>' requires a value but none was supplied\n"
     "\nUSAGE:\n    replayer --file <FILE> --host <HOST>\n\nFor more information try --help\n"},
    {"DoubleDashLeavesPendingWithoutValue",
     {"replayer", "-f", "--"},
     Outcome::Error,
     1,
     "error: The argument '--file <FILE>' requires a value but none was supplied\n"
     "\nUSAGE:\n    replayer --file <FILE>\n\nFor more information try --help\n"},
    {"RepeatedWithValues",
     {"replayer", "-f", "a", "-f", "b"},
     Outcome::Error,
     1,
     "error: The argument '--file <FILE>' was provided more than once, but cannot be used "
     "multiple times\n"
     "\nUSAGE:\n    replayer --file <FILE>\n\nFor more information try --help\n"},
    {"RepeatedPendingAfterValue",
     {"replayer", "-f", "a", "-f"},
     Outcome::Error,
     1,
     "error: The argument '--file <FILE>' was provided more than once, but cannot be used "
     "multiple times\n"
     "\nUSAGE:\n    replayer --file <FILE>\n\nFor more information try --help\n"},
    {"RepeatedFirstWithoutValue",
     {"replayer", "-f", "-f", "a"},
     Outcome::Error,
     1,
     "error: The argument '--file <FILE>' was provided more than once, but cannot be used "
     "multiple times\n"
     "\nUSAGE:\n    replayer --file <FILE>\n\nFor more information try --help\n"},
    {"BothRepeatedNamesFile",
     {"replayer", "-h", "a", "-h", "b", "-f", "c", "--file=d"},
     Outcome::Error,
     1,
     "error: The argument '--file <FILE>' was provided more than once, but cannot be used "
     "multiple times\n"
     "\nUSAGE:\n    replayer --file <FILE> --host <HOST>\n\nFor more information try --help\n"},

    // Colour.
    {"ColouredOnTerminal",
     {"replayer", "--fil", "x"},
     Outcome::Error,
     1,
     std::string(testing::MISTYPED_FILE_ERROR_COLOURED),
     true,
     "xterm-256color"},
    {"ColouredWithoutTerm",
     {"replayer", "-h"},
     Outcome::Error,
     1,
     "\x1b[1;31merror:\x1b[0m The argument '\x1b[33m--host <HOST>\x1b[0m' requires a value but "
     "none was supplied\n\nUSAGE:\n    replayer --host <HOST>\n\n"
     "For more information try \x1b[32m--help\x1b[0m\n",
     true},
    {"ColouredWithTermNotText",
     {"replayer", "-h", "a", "-h", "b"},
     Outcome::Error,
     1,
     "\x1b[1;31merror:\x1b[0m The argument '\x1b[33m--host <HOST>\x1b[0m' was provided more than "
     "once, but cannot be used multiple times\n\nUSAGE:\n    replayer --host <HOST>\n\n"
     "For more information try \x1b[32m--help\x1b[0m\n",
     true,
     "\xff"},
    {"PlainOnDumbTerminal",
     {"replayer", "x"},
     Outcome::Error,
     1,
     "error: Found argument 'x' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n",
     true,
     "dumb"},
    {"PlainWhenNotTerminal",
     {"replayer", "x"},
     Outcome::Error,
     1,
     "error: Found argument 'x' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n",
     false,
     "xterm"},

    // Bytes that are not UTF-8.
    {"InvalidSeparateValue",
     {"replayer", "-f", "\xff"},
     Outcome::Error,
     1,
     "error: Invalid UTF-8 was detected in one or more arguments\n"
     "\nUSAGE:\n    replayer --file <FILE>\n\nFor more information try --help\n"},
    {"InvalidAttachedLongValue",
     {"replayer", "--host=a\xc3"},
     Outcome::Error,
     1,
     "error: Invalid UTF-8 was detected in one or more arguments\n"
     "\nUSAGE:\n    replayer --host <HOST>\n\nFor more information try --help\n"},
    {"InvalidAttachedShortValue",
     {"replayer", "-f", "a", "-h\xff"},
     Outcome::Error,
     1,
     "error: Invalid UTF-8 was detected in one or more arguments\n"
     "\nUSAGE:\n    replayer --file <FILE> --host <HOST>\n\nFor more information try --help\n"},
    {"InvalidLongName",
     {"replayer", "--fi\xffle", "x"},
     Outcome::Error,
     1,
     "error: Invalid UTF-8 was detected in one or more arguments\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"InvalidUtf8Coloured",
     {"replayer", "-f", "\xff"},
     Outcome::Error,
     1,
     "\x1b[1;31merror:\x1b[0m Invalid UTF-8 was detected in one or more arguments\n"
     "\nUSAGE:\n    replayer --file <FILE>\n\nFor more information try \x1b[32m--help\x1b[0m\n",
     true,
     "xterm"},
    {"EarlierErrorBeforeInvalidValue",
     {"replayer", "--bogus", "-f", "\xff"},
     Outcome::Error,
     1,
     "error: Found argument '--bogus' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"InvalidWordShownLossily",
     {"replayer", "-f", "a", "--", "b\xffz"},
     Outcome::Error,
     1,
     "error: Found argument 'b\uFFFDz' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer --file <FILE>\n\nFor more information try --help\n"},
    {"InvalidShortCharacterShownLossily",
     {"replayer", "-\xff"},
     Outcome::Error,
     1,
     "error: Found argument '-\uFFFD' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"InvalidValueOfUnknownLongIgnored",
     {"replayer", "--bogus=\xff"},
     Outcome::Error,
     1,
     "error: Found argument '--bogus' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    replayer [OPTIONS]\n\nFor more information try --help\n"},
    {"InvalidValueOfHelpIgnored", {"replayer", "--help=\xff"}, Outcome::Help, 0, HELP_SCREEN},
    {"InvalidArgvZeroGivesApplicationName",
     {"bin/\xff", "x"},
     Outcome::Error,
     1,
     "error: Found argument 'x' which wasn't expected, or isn't valid in this context\n"
     "\nUSAGE:\n    quarlo-packet-send [OPTIONS]\n\nFor more information try --help\n"},
};

std::string describe(const ParseOutcome& outcome) {
  if (const auto* parsed = std::get_if<ParsedCommandLine>(&outcome)) {
    // These are views into the parse, which is why the next step copies them into owned strings.
    const ReplayOptions options = replay_options(*parsed);
    return std::string(options.capture_path) + "|" + std::string(options.destination);
  }
  return std::get<CommandLineExit>(outcome).text;
}

// Folds the variant's two levels, which alternative it holds and which kind of exit, into the
// single enum the rows use.
Outcome outcome_of(const ParseOutcome& outcome) {
  if (std::holds_alternative<ParsedCommandLine>(outcome)) return Outcome::Parsed;
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a Kind is added. Without a case of its own, a new Kind would be counted as an Error.
  switch (std::get<CommandLineExit>(outcome).kind) {
    case CommandLineExit::Kind::Help:
      return Outcome::Help;
    case CommandLineExit::Kind::Version:
      return Outcome::Version;
    case CommandLineExit::Kind::Error:
      // Leaves the switch for the return below, which also gives the function a result on every
      // path.
      break;
  }
  return Outcome::Error;
}

// Gives a successful parse the 0 that its rows state, so that all rows can be checked by the same
// three comparisons.
int status_of(const ParseOutcome& outcome) {
  if (std::holds_alternative<ParsedCommandLine>(outcome)) return 0;
  return std::get<CommandLineExit>(outcome).status;
}

// Holds no state; it ties the parameter type to the suite name that TEST_P and the instantiation
// below both refer to.
class ParseArguments : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArguments, GivesExpectedOutcome) {
  const ParseCase& row = GetParam();
  // The row supplies what parse_command_line would ask the system for, so results do not depend on
  // where the tests run. Help and errors come back as values here, which leaves the test process
  // alive to inspect them.
  const ParseOutcome outcome = parse_arguments(row.args, row.terminal, row.term);
  // EXPECT rather than ASSERT lets a failing row report kind, status and text together.
  EXPECT_EQ(row.outcome, outcome_of(outcome));
  EXPECT_EQ(row.status, status_of(outcome));
  EXPECT_EQ(row.text, describe(outcome));
}

// Runs the fixture's test once for each row. The prefix makes the full name
// "CommandLine/ParseArguments.GivesExpectedOutcome/" plus the row's name, distinct from the plain
// CommandLine tests below.
INSTANTIATE_TEST_SUITE_P(CommandLine, ParseArguments, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ParseCase>& param_info) {
                           // Without this function GoogleTest would number the tests, and
                           // inserting a row would shift the names of those after it.
                           return param_info.param.name;
                         });

// Separates an option given with an empty value from one not given at all. "--file=" stores one
// empty string, so the lookup returns an engaged optional holding "", and replay_options then
// keeps the empty text instead of the default.
TEST(CommandLine, OptionValueIsAbsentOnlyWhenNotGiven) {
  const std::string_view args[] = {"replayer", "--file="};
  const ParseOutcome outcome = parse_arguments(args, false, std::nullopt);
  // std::get throws if the parse was refused, which GoogleTest reports as a failure of this test.
  // The reference points into outcome, which therefore has to stay alive.
  const auto& parsed = std::get<ParsedCommandLine>(outcome);
  EXPECT_EQ(std::optional<std::string_view>(""), option_value(parsed, "file"));
  EXPECT_EQ(std::nullopt, option_value(parsed, "host"));
  // "help" is a valid switch but takes no value, so option_value does not know the name and
  // answers as it does for an option not given.
  EXPECT_EQ(std::nullopt, option_value(parsed, "help"));
}

// Guards the promise that views taken from a parse stay valid when the parse is moved. Moving a
// vector hands over its heap buffer, so the std::string objects inside keep their addresses. That
// matters most for short values like "a", whose characters may be stored inside the string object
// itself: were the string a direct member, moving it could leave the view pointing at the old
// object.
TEST(CommandLine, ReplayOptionsSurviveMoveOfParse) {
  const std::string_view args[] = {"replayer", "-fa", "-hb"};
  // Not const, because the parse inside is moved from below.
  ParseOutcome outcome = parse_arguments(args, false, std::nullopt);
  auto& parsed = std::get<ParsedCommandLine>(outcome);
  const ReplayOptions options = replay_options(parsed);
  // The new owner has to live until the last check, since options now views strings that belong to
  // it.
  const ParsedCommandLine kept = std::move(parsed);
  // Compares addresses, not characters: equal text could also come from a copy, which would not
  // show that the original view is still good.
  EXPECT_EQ(kept.file.values.front().data(), options.capture_path.data());
  EXPECT_EQ("b", options.destination);
}

// One argv[0] and the name that usage lines should show for it.
struct NameCase {
  std::string_view argv0;
  std::string_view expected;
};

// The path is only split, never resolved. "a/../replayer" yields the pieces "a", ".." and
// "replayer", and the last one wins. In "bin/replayer/." the final "." is skipped, which leaves
// "replayer", whereas the ".." ending "bin/.." is kept as the last piece and then rejected in
// favour of the application name.
constexpr NameCase NAME_CASES[] = {
    {"replayer", "replayer"},           {"/opt/replay/bin/replayer", "replayer"},
    {"./replayer", "replayer"},         {"bin/replayer/", "replayer"},
    {"bin/replayer/.", "replayer"},     {"bin//replayer", "replayer"},
    {"a/../replayer", "replayer"},      {"my replayer", "my replayer"},
    {"", "quarlo-packet-send"},         {"/", "quarlo-packet-send"},
    {".", "quarlo-packet-send"},        {"./.", "quarlo-packet-send"},
    {"bin/..", "quarlo-packet-send"},   {"..", "quarlo-packet-send"},
    {"bin/\xff", "quarlo-packet-send"},
};

TEST(CommandLine, ProgramNameIsLastPathComponent) {
  for (const NameCase& row : NAME_CASES) {
    // Adds the argv[0] being tried to any failure message in this pass of the loop, as the rows
    // share one test and have no names.
    SCOPED_TRACE(row.argv0);
    const std::string_view args[] = {row.argv0};
    EXPECT_EQ(row.expected, program_name(args));
  }
  // An argv with no elements is a different path from the "" row above: it returns before any
  // splitting, yet has to give the same name.
  EXPECT_EQ("quarlo-packet-send", program_name({}));
}

}  // namespace
}  // namespace qps
