// What the companion programs share as processes: help within 80 columns,
// long option forms, and error lines coloured on a terminal as the tool
// colours its own, unless NO_COLOR says otherwise.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/expected_texts.hpp"
#include "support/frame_builder.hpp"
#include "support/process_harness.hpp"
#include "support/temp_dir.hpp"

namespace qps::testing {
namespace {

// The name is what each program must print in front of its error lines; the binary is the file to
// launch, given by a build macro.
struct Companion {
  const char* name;
  const char* binary;
};
const Companion COMPANIONS[] = {
    {"quarlo-capture-prepare", QPS_PREPARE_BINARY},
    {"quarlo-capture-record", QPS_RECORD_BINARY},
    {"quarlo-capture-play", QPS_PLAY_BINARY},
};

// Columns of a line of help: its characters, a multibyte one counted once.
std::size_t columns(const std::string& line) {
  std::size_t count = 0;
  // In UTF-8 every byte after a character's first has the top bits 10, so it gives 0x80 under the
  // mask and is skipped. An e with an acute accent is C3 A9: only C3 counts, which makes one
  // column.
  for (const char c : line) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

TEST(CompanionProcess, HelpFitsEightyColumns) {
  for (const Companion& companion : COMPANIONS) {
    SCOPED_TRACE(companion.name);
    const Finished help = run_tool(launch_of(companion.binary, {"--help"}));
    ASSERT_EQ(0, help.ending.exit_status);
    ASSERT_FALSE(help.out.empty());
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(columns(line), 80u) << line;
      // A tab would count as one column above but be drawn wider, so the width check holds only
      // for lines without tabs.
      EXPECT_EQ(std::string::npos, line.find('\t')) << line;
    }
  }
}

// Each long form is the short form's option: taken, and refused when given
// twice under either name.
TEST(CompanionProcess, LongFormsWork) {
  const TempDir folder;
  const std::string in =
      folder
          .write("in.pcap",
                 pcap_file(1, {{ethernet(0x0800, ipv4({}, udp(40000, 9763, bytes_of("pose"))))}}))
          .string();
  const std::string out = (folder.path() / "show.pcap").string();
  // One run covers both ways to give a long option its value: as the next argument for --read and
  // after an equals sign for --write.
  const Finished prepared =
      run_tool(launch_of(QPS_PREPARE_BINARY, {"--read", in, "--write=" + out, "udp"}));
  EXPECT_EQ(0, prepared.ending.exit_status) << prepared.err;
  EXPECT_EQ(0u, prepared.err.find("quarlo-capture-prepare: 1 record read, 1 datagram written"))
      << prepared.err;
  // The file just written is the input here, so this also shows that the first command left a
  // capture its own check accepts.
  const Finished checked = run_tool(launch_of(QPS_PREPARE_BINARY, {"--check=" + out}));
  EXPECT_EQ(0, checked.ending.exit_status) << checked.out;

  struct Case {
    const char* binary;
    std::vector<std::string> args;
    std::string expected_err;
  };
  // The message names the form that came second: -r then --read blames --read, while --write then
  // -w blames -w. The last row repeats one long name in its two spellings, with the value apart
  // and with an equals sign.
  const Case rows[] = {
      {QPS_PREPARE_BINARY,
       {"-r", in, "--read", in, "-w", out},
       "quarlo-capture-prepare: '--read' given twice\n"
       "Try 'quarlo-capture-prepare --help' for more information.\n"},
      {QPS_RECORD_BINARY,
       {"--write", out, "-w", out},
       "quarlo-capture-record: '-w' given twice\n"
       "Try 'quarlo-capture-record --help' for more information.\n"},
      {QPS_RECORD_BINARY,
       {"--forward", "host:9000", "--forward=host:9001", "-w", out},
       "quarlo-capture-record: '--forward' given twice\n"
       "Try 'quarlo-capture-record --help' for more information.\n"},
  };
  for (const Case& row : rows) {
    const Finished run = run_tool(launch_of(row.binary, row.args));
    EXPECT_EQ(1, run.ending.exit_status);
    EXPECT_EQ(row.expected_err, run.err);
  }
}

TEST(CompanionProcess, ErrorsAreColouredOnATerminalUnlessNoColorOrADumbTerminal) {
  struct Case {
    bool terminal;
    std::vector<std::string> environment;
    bool coloured;
  };
  // An entry without an equals sign unsets the variable, so the environment of the test run cannot
  // decide a row. An empty NO_COLOR counts as not set; only the row with a value loses its colour
  // through it. The last two rows stay plain for other reasons, a dumb terminal and a pipe.
  const Case rows[] = {
      {true, {"TERM=xterm", "NO_COLOR"}, true},  {true, {"TERM", "NO_COLOR"}, true},
      {true, {"TERM=xterm", "NO_COLOR="}, true}, {true, {"TERM=xterm", "NO_COLOR=1"}, false},
      {true, {"TERM=dumb", "NO_COLOR"}, false},  {false, {"TERM=xterm", "NO_COLOR"}, false},
  };
  for (const Companion& companion : COMPANIONS) {
    const std::string name = companion.name;
    std::string plain = name;
    plain += ": unknown option '--bogus'\nTry '";
    plain += name;
    plain += " --help' for more information.\n";
    // Only the name and its colon stand between the escapes. The substr drops those name.size() +
    // 1 characters from the plain text and keeps the space after the colon and all that follows.
    const std::string coloured = "\x1b[1;31m" + name + ":\x1b[0m" + plain.substr(name.size() + 1);
    for (const Case& row : rows) {
      SCOPED_TRACE(name + (row.terminal ? " on a terminal, " : " on a pipe, ") +
                   row.environment[0] + " " + row.environment[1]);
      Launch launch = launch_of(companion.binary, {"--bogus"});
      launch.stderr_on_terminal = row.terminal;
      launch.environment = row.environment;
      const Finished run = run_tool(launch);
      EXPECT_EQ(1, run.ending.exit_status);
      EXPECT_EQ(row.coloured ? coloured : plain, run.err);
    }
  }
  // The tool keeps its own rule: NO_COLOR changes nothing of it.
  Launch tool;
  tool.argv0 = "replayer";
  tool.args = {"--fil", "x"};
  tool.stderr_on_terminal = true;
  tool.environment = {"TERM=xterm", "NO_COLOR=1"};
  EXPECT_EQ(MISTYPED_FILE_ERROR_COLOURED, run_tool(tool).err);

  // A failure after the command line, coloured the same.
  Launch missing = launch_of(QPS_PREPARE_BINARY, {"--check", "/nonexistent/in.pcap"});
  missing.stderr_on_terminal = true;
  missing.environment = {"TERM=xterm", "NO_COLOR"};
  const Finished run = run_tool(missing);
  EXPECT_EQ(1, run.ending.exit_status);
  EXPECT_EQ(
      "\x1b[1;31mquarlo-capture-prepare:\x1b[0m /nonexistent/in.pcap: No such file or directory "
      "(os error 2)\n",
      run.err);
}

}  // namespace
}  // namespace qps::testing
