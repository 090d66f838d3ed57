#pragma once

// The main() every companion shares: it makes the standard streams safe,
// reads the command line, shows the help or the version, runs the program's
// work and ends the process as that work says, telling a refused command
// line or a failure on standard error, coloured as the tool colours its
// own. A program adds its name, help, command line and work, nothing more:
//
//   constexpr kit::Companion<MyCommand> MINE{NAME, help_screen, parse, run};
//   int main(int argc, char** argv) { return kit::companion_main(argc, argv, MINE); }

#include <unistd.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/exit_status.hpp"
#include "base/result.hpp"
#include "base/usage_error.hpp"
#include "kit/failure.hpp"
#include "kit/option_scan.hpp"

namespace qps::kit {

// What the frame found before the work: the standard streams that were
// closed (open on "/dev/null" since, so that no file the work opens takes
// their number), and whether standard error is a terminal.
struct Start {
  bool input_closed = false;
  bool output_closed = false;
  bool error_is_terminal = false;
};

// How the work ended: a status after the program said what it had to, a
// failure to tell, or a signal to end by.
class Ending {
 public:
  Ending() = default;
  explicit Ending(int status) : status_(status) {}
  // Told as "PROGRAM: " and `display`, with FAILURE_EXIT_STATUS.
  static Ending failed(std::string display);
  // An interruption ends by its signal; any other failure is told.
  static Ending of(const Failure& failure);
  // The failure of "-" for `stream` ("standard output") when that stream
  // was closed at the start: as the system told it then.
  static Ending closed(std::string_view stream);

  int status() const { return status_; }
  const std::optional<std::string>& failure() const { return failure_; }
  // A signal that asked to stop, else 0: the process ends by it, as if
  // never caught.
  int signal() const { return signal_; }

 private:
  int status_ = SUCCESS_EXIT_STATUS;
  std::optional<std::string> failure_;
  int signal_ = 0;
};

// Writes `text` whole to `fd`, standard output or error: what they cannot
// take is lost, and the status still tells.
void print(int fd, std::string_view text);

// The ending of work that gave `ran`: its summary's text on standard error,
// or its error told.
template <typename Summary, typename Error>
Ending summed_up(const Result<Summary, Error>& ran, std::string (*summary_text)(const Summary&)) {
  if (!ran) return Ending::failed(std::string(ran.error().display()));
  print(STDERR_FILENO, summary_text(*ran));
  return {};
}

// A companion as the frame runs it. `Command` has an `asked` (Asked).
template <typename Command>
struct Companion {
  std::string_view name;  // "quarlo-capture-prepare": begins its error lines
  std::string (*help_screen)();
  // Reads the arguments after the program's name.
  Result<Command, UsageError> (*parse)(std::span<const std::string_view> arguments);
  // Does the work the command asks for.
  Ending (*run)(Command& command, const Start& start);
};

// The frame whatever the command: `parse` reads the arguments into the
// program's command and says what it asks for; `work` then does the work.
using ParseStep = std::function<Result<Asked, UsageError>(std::span<const std::string_view>)>;
using WorkStep = std::function<Ending(const Start&)>;
int frame_main(int argc, char** argv, std::string_view name, std::string (*help_screen)(),
               const ParseStep& parse, const WorkStep& work);

// main() of `companion`: its exit status.
template <typename Command>
int companion_main(int argc, char** argv, const Companion<Command>& companion) {
  std::optional<Command> command;
  return frame_main(
      argc, argv, companion.name, companion.help_screen,
      [&](std::span<const std::string_view> arguments) -> Result<Asked, UsageError> {
        auto parsed = companion.parse(arguments);
        if (!parsed) return Unexpected{std::move(parsed).error()};
        command.emplace(std::move(*parsed));
        return command->asked;
      },
      [&](const Start& start) { return companion.run(*command, start); });
}

}  // namespace qps::kit
