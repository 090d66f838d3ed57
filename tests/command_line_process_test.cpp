// What only a process shows about the command line: colour on a terminal,
// the program name from argv[0], closed or broken standard output, and a
// runtime that cannot be built.
#include <gtest/gtest.h>

#include "support/expected_texts.hpp"
#include "support/process_harness.hpp"

namespace qps::testing {
namespace {

struct ColourCase {
  const char* name;
  bool terminal;
  const char* term;  // "TERM=..." or "TERM" to unset
  bool coloured;
};

constexpr ColourCase COLOUR_CASES[] = {
    {"terminal", true, "TERM=xterm-256color", true},
    {"terminal without TERM", true, "TERM", true},
    {"dumb terminal", true, "TERM=dumb", false},
    {"pipe", false, "TERM=xterm-256color", false},
};

TEST(CommandLineProcess, ColoursErrorsOnlyOnATerminalThatIsNotDumb) {
  for (const ColourCase& row : COLOUR_CASES) {
    SCOPED_TRACE(row.name);
    Launch launch;
    launch.argv0 = "replayer";
    launch.args = {"--fil", "x"};
    launch.stderr_on_terminal = row.terminal;
    launch.environment = {row.term};
    const Finished run = run_tool(launch);
    EXPECT_EQ(1, run.ending.exit_status);
    EXPECT_EQ("", run.out);
    EXPECT_EQ(row.coloured ? MISTYPED_FILE_ERROR_COLOURED : MISTYPED_FILE_ERROR, run.err);
  }
}

TEST(CommandLineProcess, HelpUsesTheLastPathComponentOnlyInTheUsageLine) {
  Launch launch;
  launch.argv0 = "/opt/replay/bin/replayer";
  launch.args = {"--help"};
  const Finished run = run_tool(launch);
  EXPECT_EQ(0, run.ending.exit_status);
  EXPECT_EQ("", run.err);
  EXPECT_EQ(HELP_SCREEN, run.out);
}

TEST(CommandLineProcess, VersionReportsABrokenStdoutButHelpIgnoresIt) {
  Launch version;
  version.args = {"-V"};
  version.stdout_reader_gone = true;
  const Finished version_run = run_tool(version);
  EXPECT_EQ(1, version_run.ending.exit_status);
  EXPECT_EQ("error: Broken pipe (os error 32)\n", version_run.err);

  Launch help;
  help.args = {"--help"};
  help.stdout_reader_gone = true;
  const Finished help_run = run_tool(help);
  EXPECT_EQ(0, help_run.ending.exit_status);
  EXPECT_EQ("", help_run.err);
}

TEST(CommandLineProcess, ClosedStdoutGoesToDevNull) {
  Launch launch;
  launch.args = {"--version"};
  launch.stdout_closed = true;
  const Finished run = run_tool(launch);
  EXPECT_EQ(0, run.ending.exit_status);
  EXPECT_EQ("", run.err);
}

TEST(CommandLineProcess, RuntimeThatCannotBeBuiltIsFatalBeforeHelp) {
  Launch launch;
  launch.args = {"--help"};
  // The dynamic loader needs one descriptor beyond the standard streams for
  // a moment; the loop needs two that stay open, so the second is refused.
  launch.max_open_files = 4;
  const Finished run = run_tool(launch);
  EXPECT_EQ(101, run.ending.exit_status);
  EXPECT_EQ("", run.out);
  EXPECT_NE(std::string::npos, run.err.find("thread 'main' failed at src/main/main.cpp:"))
      << run.err;
  EXPECT_NE(std::string::npos,
            run.err.find(":\nFailed building the Runtime: IoError { kind: Other, code: 24, "
                         "message: \"Too many open files\" }\nnote: run with "
                         "`QUARLO_BACKTRACE=1` environment variable to display a backtrace\n"))
      << run.err;
}

}  // namespace
}  // namespace qps::testing
