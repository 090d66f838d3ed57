#include "prepare/prepare_command_line.hpp"

#include <optional>
#include <utility>

#include "kit/option_scan.hpp"

namespace qps::prepare {

namespace {

// In the order of the slots below; the same names as the other companions.
constexpr kit::ValueOption OPTIONS[] = {
    {"-r", "--read", "a file"},
    {"-w", "--write", "a file"},
    {"", "--check", "a file"},
};
enum Slot : std::size_t { READ, WRITE, CHECK };

}  // namespace

Result<PrepareCommand, UsageError> parse_prepare_command_line(
    std::span<const std::string_view> arguments) {
  auto scanned = kit::scan_options(arguments, {.options = OPTIONS, .takes_operands = true});
  if (!scanned) return Unexpected{std::move(scanned).error()};
  const std::optional<std::string>& input = scanned->values[READ];
  const std::optional<std::string>& output = scanned->values[WRITE];
  const std::optional<std::string>& check = scanned->values[CHECK];
  const bool help = scanned->help, version = scanned->version;
  std::string expression;
  for (const std::string_view word : scanned->operands) {
    if (!expression.empty()) expression += ' ';
    expression += word;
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
