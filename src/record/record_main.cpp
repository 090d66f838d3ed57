#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "base/process_start.hpp"
#include "base/write_all.hpp"
#include "kit/companion_texts.hpp"
#include "kit/terminal_colour.hpp"
#include "record/record_command_line.hpp"
#include "record/record_run.hpp"
#include "record/record_texts.hpp"

namespace {

using qps::record::RecordError;

// What stderr or stdout cannot take is lost; the status still tells.
void print(int fd, const std::string& text) { (void)qps::write_all(fd, text); }

// An error on standard error, coloured as the tool colours its own.
void print_error(const std::string& text) {
  print(STDERR_FILENO, qps::kit::use_colour_here()
                           ? qps::kit::painted_error(text, qps::record::PROGRAM_NAME)
                           : text);
}

int fail(const RecordError& error) {
  print_error(qps::kit::failure_line(qps::record::PROGRAM_NAME, error.display()));
  return 1;
}

int run(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto command = qps::record::parse_record_command_line(arguments);
  // A closed standard output would be taken over by the first descriptor
  // opened, and the recording would go into the socket or nowhere.
  const bool stdout_closed = ::fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF;
  qps::prepare_process();
  if (!command) {
    print_error(qps::kit::usage_error_text(qps::record::PROGRAM_NAME, command.error().display()));
    return 1;
  }
  using Action = qps::record::RecordCommand::Action;
  switch (command->action) {
    case Action::Help:
      print(STDOUT_FILENO, qps::record::help_screen());
      return 0;
    case Action::Version:
      print(STDOUT_FILENO, qps::kit::version_line(qps::record::PROGRAM_NAME));
      return 0;
    case Action::Record:
      break;
  }
  qps::record::RecordRequest& request = command->request;
  if (request.output == "-" && stdout_closed) {
    return fail(RecordError(RecordError::Kind::Output,
                            std::string(qps::record::STANDARD_OUTPUT_SUBJECT),
                            qps::IoError::from_errno(EBADF).display()));
  }
  request.show_progress = ::isatty(STDERR_FILENO) == 1;
  request.started = [&request](const std::string& listening) {
    print(STDERR_FILENO, qps::record::started_text(listening, request.forward, request.output));
  };
  auto summary = qps::record::record_capture(request);
  if (!summary) return fail(summary.error());
  print(STDERR_FILENO, qps::record::summary_text(*summary));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& failure) {
    // Only allocation and thread creation can throw here.
    print_error(std::string(qps::record::PROGRAM_NAME) + ": " + failure.what() + "\n");
    return 1;
  }
}
