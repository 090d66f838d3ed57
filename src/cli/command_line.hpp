#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/replay_options.hpp"

namespace qps {

// A command line that passed every check. Each option holds how often it
// appeared and its values in order, as given (valid UTF-8); after a
// successful parse an option present appeared once with one value. Values
// live on the heap, so views into them survive a move of this object.
struct ParsedCommandLine {
  struct Option {
    std::size_t appearances = 0;
    std::vector<std::string> values;
  };
  Option file;
  Option host;
};

// The first value of option "file" or "host", or nullopt when it was not
// given (or `name` is neither). Views `parsed`.
std::optional<std::string_view> option_value(const ParsedCommandLine& parsed,
                                             std::string_view name);

// The replay's two texts: the given values (an empty one stays empty), else
// DEFAULT_CAPTURE_FILE and DEFAULT_HOST. Views `parsed`, which must outlive it.
ReplayOptions replay_options(const ParsedCommandLine& parsed);

// A parse that ends the process instead of returning: what to write and how
// to end. Help and version text goes to standard output, errors to standard
// error. `colour` tells whether error texts are coloured, including the one
// written when the version line cannot be.
struct CommandLineExit {
  enum class Kind { Help, Version, Error } kind;
  std::string text;
  int status;
  bool colour;
};

using ParseOutcome = std::variant<ParsedCommandLine, CommandLineExit>;

// Reads `args`, the whole argv with argv[0] first (it may be empty, then
// there is no argv[0]). Pure: no I/O, environment or exit; the caller says
// whether standard error is a terminal and passes TERM. The outcome owns all
// its texts.
ParseOutcome parse_arguments(std::span<const std::string_view> args, bool stderr_is_terminal,
                             std::optional<std::string_view> term);

// The name usage lines show: the last component of argv[0] as a path, when
// there is one and it is valid UTF-8, else APPLICATION_NAME. Views `args` or
// the static APPLICATION_NAME.
std::string_view program_name(std::span<const std::string_view> args);

// The process's command line, parsed. For help, version or a refused command
// line it writes the text and ends the process at once with _exit: status 0
// after help (even if the write fails) and after version, 1 when the version
// line cannot be written and after an error.
ParsedCommandLine parse_command_line(int argc, char** argv);

}  // namespace qps
