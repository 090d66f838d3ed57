/*
 * Turns the arguments into a PrepareCommand. kit::scan_options() splits them into option values
 * and operands, and the code here then decides which combinations make sense: help or version
 * alone, a check of one file, or a preparation with both input and output.
 */
#include "prepare/prepare_command_line.hpp"

#include <optional>
#include <utility>

namespace qps::prepare {

namespace {

// In the order of the slots below; the same names as the other companions.
constexpr kit::ValueOption OPTIONS[] = {
    {"-r", "--read", "a file"},
    {"-w", "--write", "a file"},
    {"", "--check", "a file"},
};
// These index scanned->values, so a row added or moved in OPTIONS needs the same change here;
// otherwise one option's value is read as another's.
enum Slot : std::size_t { READ, WRITE, CHECK };

}  // namespace

Result<PrepareCommand, UsageError> parse_prepare_command_line(
    std::span<const std::string_view> arguments) {
  auto scanned = kit::scan_options(arguments, {.options = OPTIONS, .takes_operands = true});
  if (!scanned) return Unexpected{std::move(scanned).error()};
  const std::optional<std::string>& input = scanned->values[READ];
  const std::optional<std::string>& output = scanned->values[WRITE];
  const std::optional<std::string>& check = scanned->values[CHECK];
  const std::string expression = scanned->joined_operands();

  PrepareCommand command;
  command.asked = scanned->asked();
  // Returning before the checks below lets "-V" alone pass without an input.
  if (command.asked != kit::Asked::Work) return command;
  if (check) {
    // Filter words count as well: "--check a udp" is refused.
    if (input || output || !expression.empty()) {
      return Unexpected{UsageError("--check takes a file and nothing else")};
    }
    command.check_path = *check;
    return command;
  }
  // The input is checked first, so an empty command line complains about -r and not -w.
  if (!input) return Unexpected{UsageError("no input: give -r IN")};
  if (!output) return Unexpected{UsageError("no output: give -w OUT")};
  command.request.input = *input;
  command.request.output = *output;
  command.request.filter = expression;
  return command;
}

}  // namespace qps::prepare
