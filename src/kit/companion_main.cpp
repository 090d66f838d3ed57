/*
 * Turns a parse step and a work step into a process exit. The state of the standard streams is
 * recorded first, then the arguments are parsed, and work runs only if they ask for it, so it can
 * rely on what a successful parse stored. The Ending that work returns is then settled in order:
 * signal, failure text, status. A std::exception from these steps becomes an error line and the
 * failure status.
 */
#include "kit/companion_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <vector>

#include "base/interruption.hpp"
#include "base/io_error.hpp"
#include "base/process_start.hpp"
#include "base/write_all.hpp"
#include "kit/companion_texts.hpp"
#include "kit/terminal_colour.hpp"

namespace qps::kit {

namespace {

// F_GETFD only queries the descriptor, so the probe changes nothing; EBADF tells a closed
// descriptor from other errors.
bool closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Notes the closed standard streams before they are opened on "/dev/null".
Start start_process() {
  Start start;
  // Both probes must come before prepare_process(), since a stream reopened there would no longer
  // look closed.
  start.input_closed = closed(STDIN_FILENO);
  start.output_closed = closed(STDOUT_FILENO);
  prepare_process();
  start.error_is_terminal = ::isatty(STDERR_FILENO) == 1;
  return start;
}

// An error on standard error, coloured as the tool colours its own.
void print_error(std::string_view program, const std::string& text) {
  print(STDERR_FILENO, use_colour_here() ? painted_error(text, program) : text);
}

}  // namespace

Ending Ending::failed(std::string display) {
  Ending ending(FAILURE_EXIT_STATUS);
  ending.failure_ = std::move(display);
  return ending;
}

// An interrupted Ending keeps the default success status, so callers must check signal() before
// status().
Ending Ending::of(const Failure& failure) {
  if (failure.kind() != Failure::Kind::Interrupted) return failed(failure.display());
  Ending ending;
  ending.signal_ = failure.signal();
  return ending;
}

Ending Ending::closed(std::string_view stream) {
  return failed(std::string(stream) + ": " + IoError::from_errno(EBADF).display());
}

void print(int fd, std::string_view text) { (void)write_all(fd, text); }

int frame_main(int argc, char** argv, std::string_view name, std::string (*help_screen)(),
               const ParseStep& parse, const WorkStep& work) {
  try {
    const Start start = start_process();
    // With argc 3 this holds argv[1] and argv[2]; with argc 0 nothing is skipped, and the range is
    // empty rather than reversed.
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto asked = parse(arguments);
    if (!asked) {
      print_error(name, usage_error_text(name, asked.error().display()));
      return FAILURE_EXIT_STATUS;
    }
    switch (*asked) {
      case Asked::Help:
        print(STDOUT_FILENO, help_screen());
        return SUCCESS_EXIT_STATUS;
      case Asked::Version:
        print(STDOUT_FILENO, version_line(name));
        return SUCCESS_EXIT_STATUS;
      case Asked::Work:
        break;
    }
    const Ending ending = work(start);
    // Unwinding has removed any temporary file by now.
    if (ending.signal() != 0) end_by_signal(ending.signal());
    if (ending.failure()) print_error(name, failure_line(name, *ending.failure()));
    return ending.status();
  } catch (const std::exception& failure) {
    // Only allocation and thread creation can throw.
    print_error(name, failure_line(name, failure.what()));
    return FAILURE_EXIT_STATUS;
  }
}

}  // namespace qps::kit
