#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/usage_error.hpp"
#include "prepare/prepare_summary.hpp"

namespace qps::prepare {

// What the command line asks for.
struct PrepareCommand {
  enum class Action { Prepare, Check, Help, Version };
  Action action = Action::Prepare;
  PrepareRequest request;  // for Prepare; the expression's words joined by spaces
  std::string check_path;  // for Check
};

// Parses the arguments after the program name: options first (-r/--read
// IN, -w/--write OUT, --check FILE, -h/--help, -V/--version; a long form
// also as "--read=IN"; "--" ends them), then the words of the filter
// expression. Help and version win over missing or
// conflicting options.
Result<PrepareCommand, UsageError> parse_prepare_command_line(
    std::span<const std::string_view> arguments);

}  // namespace qps::prepare
