/*
 * Checks the colour decision over a table of inputs, and the painting against exact strings with
 * their escape codes. Neither needs a terminal or touches the environment, since both functions
 * work on their arguments alone.
 */
#include "kit/terminal_colour.hpp"

#include <gtest/gtest.h>

namespace qps::kit {
namespace {

TEST(TerminalColour, OnATerminalUnlessTermIsDumbOrNoColorIsSet) {
  struct Case {
    bool terminal;
    std::optional<std::string_view> term;
    std::optional<std::string_view> no_color;
    bool expected;
  };
  const Case rows[] = {
      {true, "xterm-256color", std::nullopt, true},
      {true, std::nullopt, std::nullopt, true},
      {true, "", std::nullopt, true},
      {true, "dumb", std::nullopt, false},
      {false, "xterm", std::nullopt, false},
      // NO_COLOR counts only when it holds something.
      {true, "xterm", "", true},
      {true, "xterm", "1", false},
      {true, "xterm", "0", false},
      {false, "xterm", "1", false},
  };
  for (const Case& row : rows) {
    // Names the row in a failure, with "(unset)" keeping a missing variable apart from an empty
    // one.
    SCOPED_TRACE(::testing::Message() << row.terminal << " TERM=" << row.term.value_or("(unset)")
                                      << " NO_COLOR=" << row.no_color.value_or("(unset)"));
    EXPECT_EQ(row.expected, use_colour(row.terminal, row.term, row.no_color));
  }
}

TEST(TerminalColour, PaintsTheProgramNameAtTheStartOfEachLine) {
  // The second line holds "prog" too, but does not start with "prog:", so it stays plain.
  EXPECT_EQ("\x1b[1;31mprog:\x1b[0m no input\nTry 'prog --help' for more information.\n",
            painted_error("prog: no input\nTry 'prog --help' for more information.\n", "prog"));
  EXPECT_EQ("\x1b[1;31mprog:\x1b[0m a\n\x1b[1;31mprog:\x1b[0m b\n",
            painted_error("prog: a\nprog: b\n", "prog"));
  // The label counts at the start of a line only, not further in.
  EXPECT_EQ("other: prog: x\n", painted_error("other: prog: x\n", "prog"));
  EXPECT_EQ("\x1b[1;31mprog:\x1b[0m no line end", painted_error("prog: no line end", "prog"));
}

}  // namespace
}  // namespace qps::kit
