#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_start.hpp"
#include "base/write_all.hpp"
#include "kit/companion_texts.hpp"
#include "kit/terminal_colour.hpp"
#include "play/play_command_line.hpp"
#include "play/play_run.hpp"
#include "play/play_texts.hpp"

namespace {

// What stderr or stdout cannot take is lost; the status still tells.
void print(int fd, const std::string& text) { (void)qps::write_all(fd, text); }

// An error on standard error, coloured as the tool colours its own.
void print_error(const std::string& text) {
  print(STDERR_FILENO, qps::kit::use_colour_here()
                           ? qps::kit::painted_error(text, qps::play::PROGRAM_NAME)
                           : text);
}

int run(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto command = qps::play::parse_play_command_line(arguments);
  qps::prepare_process();
  if (!command) {
    print_error(qps::kit::usage_error_text(qps::play::PROGRAM_NAME, command.error().display()));
    return 1;
  }
  using Action = qps::play::PlayCommand::Action;
  switch (command->action) {
    case Action::Help:
      print(STDOUT_FILENO, qps::play::help_screen());
      return 0;
    case Action::Version:
      print(STDOUT_FILENO, qps::kit::version_line(qps::play::PROGRAM_NAME));
      return 0;
    case Action::Play:
      break;
  }
  command->request.show_progress = ::isatty(STDERR_FILENO) == 1;
  auto summary = qps::play::play_show(command->request);
  if (!summary) {
    print_error(qps::kit::failure_line(qps::play::PROGRAM_NAME, summary.error().display()));
    return 1;
  }
  print(STDERR_FILENO, qps::play::summary_text(*summary));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& failure) {
    // Only allocation can throw here.
    print_error(std::string(qps::play::PROGRAM_NAME) + ": " + failure.what() + "\n");
    return 1;
  }
}
