#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/usage_error.hpp"
#include "kit/option_scan.hpp"
#include "prepare/prepare_summary.hpp"

namespace qps::prepare {

// What the command line asks for.
struct PrepareCommand {
  kit::Asked asked = kit::Asked::Work;
  // The work: check this file, or else prepare as the request says.
  std::optional<std::string> check_path;
  PrepareRequest request;  // the expression's words joined by spaces
};

// Parses the arguments after the program name: options first (-r/--read
// IN, -w/--write OUT, --check FILE, -h/--help, -V/--version; a long form
// also as "--read=IN"; "--" ends them), then the words of the filter
// expression. Help and version win over missing or
// conflicting options.
Result<PrepareCommand, UsageError> parse_prepare_command_line(
    std::span<const std::string_view> arguments);

}  // namespace qps::prepare
