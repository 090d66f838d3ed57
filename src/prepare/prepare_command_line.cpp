#include "prepare/prepare_command_line.hpp"

#include <optional>

namespace qps::prepare {

Result<PrepareCommand, UsageError> parse_prepare_command_line(
    std::span<const std::string_view> arguments) {
  std::optional<std::string> input, output, check;
  std::string expression;
  bool help = false, version = false;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if (argument == "-h" || argument == "--help") {
      help = true;
      continue;
    }
    if (argument == "-V" || argument == "--version") {
      version = true;
      continue;
    }
    std::optional<std::string>* target = nullptr;
    if (argument == "-r") target = &input;
    if (argument == "-w") target = &output;
    if (argument == "--check") target = &check;
    if (target == nullptr) {
      // "-" alone names standard input or output, never an option.
      if (argument.size() > 1 && argument[0] == '-') {
        return Unexpected{UsageError("unknown option " + quoted(argument))};
      }
      break;
    }
    if (target->has_value()) {
      return Unexpected{UsageError(quoted(argument) + " given twice")};
    }
    // An empty name is no file; left through, "-w ''" would write standard output.
    if (i + 1 == arguments.size() || arguments[i + 1].empty()) {
      return Unexpected{UsageError(quoted(argument) + " needs a file")};
    }
    *target = std::string(arguments[++i]);
  }
  for (; i < arguments.size(); ++i) {
    if (!expression.empty()) expression += ' ';
    expression += arguments[i];
  }

  PrepareCommand command;
  if (help) {
    command.action = PrepareCommand::Action::Help;
    return command;
  }
  if (version) {
    command.action = PrepareCommand::Action::Version;
    return command;
  }
  if (check) {
    if (input || output || !expression.empty()) {
      return Unexpected{UsageError("--check takes a file and nothing else")};
    }
    command.action = PrepareCommand::Action::Check;
    command.check_path = *check;
    return command;
  }
  if (!input) return Unexpected{UsageError("no input: give -r IN")};
  if (!output) return Unexpected{UsageError("no output: give -w OUT")};
  command.request.input = *input;
  command.request.output = *output;
  command.request.filter = expression;
  return command;
}

}  // namespace qps::prepare
