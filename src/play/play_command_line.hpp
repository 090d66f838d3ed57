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
// FILE, -d/--destination HOST[:PORT], --keep-destinations, --map FROM=TO
// (repeatable), -s/--source [ADDR:]PORT, --keep-source-ports, --speed X,
// --top-speed, --loop N, --pass-gap MS, --from T, --to T, --at TIME,
// --wait-for [ADDR:]PORT, --ttl N, --interface IF, --broadcast, -h/--help,
// -V/--version; a long option also takes its value as "--loop=3", a short
// one as "-rFILE"; "--" ends them), then the words of the filter
// expression. Help and version win over missing or conflicting options.
// A local time of day for --at is its next occurrence after `now_ns`
// (CLOCK_REALTIME).
Result<PlayCommand, UsageError> parse_play_command_line(std::span<const std::string_view> arguments,
                                                        std::int64_t now_ns);
// The same, now.
Result<PlayCommand, UsageError> parse_play_command_line(
    std::span<const std::string_view> arguments);

// The factor of --speed, or nullopt for text that is none: above 0, in
// decimal with up to 9 decimals ("2", "0.5"). Whole numbers are read by
// kit::parse_digits.
std::optional<double> parse_speed(std::string_view text);

}  // namespace qps::play
