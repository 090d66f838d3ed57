#include <unistd.h>

#include <csignal>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/interruption.hpp"
#include "base/write_all.hpp"
#include "input/capture_source.hpp"
#include "kit/companion_texts.hpp"
#include "kit/terminal_colour.hpp"
#include "output/replay_timing.hpp"
#include "prepare/capture_check.hpp"
#include "prepare/prepare_command_line.hpp"
#include "prepare/prepare_run.hpp"
#include "prepare/prepare_texts.hpp"

namespace {

using qps::kit::Failure;

// What stderr or stdout cannot take is lost; the status still tells.
void print(int fd, const std::string& text) { (void)qps::write_all(fd, text); }

// An error on standard error, coloured as the tool colours its own.
void print_error(const std::string& text) {
  print(STDERR_FILENO, qps::kit::use_colour_here()
                           ? qps::kit::painted_error(text, qps::prepare::PROGRAM_NAME)
                           : text);
}

int fail(const Failure& error) {
  if (error.kind() == Failure::Kind::Interrupted) qps::end_by_signal(error.signal());
  print_error(qps::kit::failure_line(qps::prepare::PROGRAM_NAME, error.display()));
  return 1;
}

int run(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto command = qps::prepare::parse_prepare_command_line(arguments);
  if (!command) {
    print_error(qps::kit::usage_error_text(qps::prepare::PROGRAM_NAME, command.error().display()));
    return 1;
  }
  using Action = qps::prepare::PrepareCommand::Action;
  switch (command->action) {
    case Action::Help:
      print(STDOUT_FILENO, qps::prepare::help_screen());
      return 0;
    case Action::Version:
      print(STDOUT_FILENO, qps::kit::version_line(qps::prepare::PROGRAM_NAME));
      return 0;
    case Action::Check: {
      qps::catch_interruptions();
      auto report = qps::prepare::check_capture(command->check_path);
      if (!report) return fail(report.error());
      const std::string name = qps::input::CaptureSource::name_of(command->check_path);
      print(STDOUT_FILENO, qps::prepare::check_report_text(command->check_path, *report) +
                               qps::output::timing_line(name, report->recorded));
      return report->passed() ? 0 : 1;
    }
    case Action::Prepare:
      break;
  }
  qps::catch_interruptions();
  command->request.show_progress = ::isatty(STDERR_FILENO) == 1;
  auto summary = qps::prepare::prepare_capture(command->request);
  if (!summary) return fail(summary.error());
  if (summary->cut_off) {
    print(STDERR_FILENO,
          qps::prepare::cut_off_text(qps::input::CaptureSource::name_of(command->request.input),
                                     summary->zero_tail));
  }
  print(STDERR_FILENO, qps::prepare::summary_text(*summary) +
                           qps::output::timing_line(qps::prepare::PROGRAM_NAME, summary->recorded));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& failure) {
    // Only allocation can throw here; unwinding has removed any temporary file.
    print_error(std::string(qps::prepare::PROGRAM_NAME) + ": " + failure.what() + "\n");
    return 1;
  }
}
