#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/usage_error.hpp"
#include "kit/option_scan.hpp"
#include "play/play_summary.hpp"

namespace qps::play {

// What the command line asks for.
struct PlayCommand {
  kit::Asked asked = kit::Asked::Work;
  PlayRequest request;  // for the work; the expression's words joined by spaces
};

// Parses the arguments after the program name: options first (-r/--read
// FILE, -d/--destination HOST:PORT, -s/--source [ADDR:]PORT, --speed X,
// --top-speed, --loop N, --pass-gap MS, --ttl N, --interface IF,
// --broadcast, -h/--help, -V/--version; a long option also takes its value
// as "--loop=3"; "--" ends them), then the words of the filter expression.
// Help and version win over missing or conflicting options.
Result<PlayCommand, UsageError> parse_play_command_line(
    std::span<const std::string_view> arguments);

// The factor of --speed, or nullopt for text that is none: above 0, in
// decimal with up to 9 decimals ("2", "0.5"). Whole numbers are read by
// kit::parse_digits.
std::optional<double> parse_speed(std::string_view text);

}  // namespace qps::play
