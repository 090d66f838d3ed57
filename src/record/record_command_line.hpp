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
#include "net/ports.hpp"
#include "record/recording_summary.hpp"

namespace qps::record {

// What the command line asks for.
struct RecorderCommand {
  kit::Asked asked = kit::Asked::Work;
  RecorderRequest request;  // for the work
};

// Parses the arguments after the program name: -w/--write OUT,
// -l/--listen [ADDR:]PORT (repeatable), --forward HOST[:PORT], --count N,
// --duration SECONDS, --receive-buffer BYTES, --interface IF, -h/--help,
// -V/--version. A long option also takes its value as "--count=N". Help
// and version win over missing options. Listening defaults to
// DEFAULT_LISTEN.
Result<RecorderCommand, UsageError> parse_record_command_line(
    std::span<const std::string_view> arguments);

// Where the recorder listens unless told: the tool's default destination
// port, on every IPv4 address.
inline constexpr std::string_view DEFAULT_LISTEN = "0.0.0.0:9763";
static_assert(names_port(DEFAULT_LISTEN, ANIMATION_HOST_PORT));

// Why an option's value was refused: text that is no such value, or a
// value past what the option takes.
enum class ValueProblem { Malformed, TooLarge };

// The values of the options:
// a count of 1 or more, in decimal, up to MAX_COUNT;
inline constexpr std::uint64_t MAX_COUNT = UINT64_MAX;
Result<std::uint64_t, ValueProblem> parse_count(std::string_view text);
// a time above 0: a decimal number ("2", "0.5", ".5", "5.", "1e2") of
// seconds, or with a suffix s, m or h ("90s", "1.5m", "2h"); rounded up to
// the nanosecond, up to what a count of nanoseconds holds;
Result<std::chrono::nanoseconds, ValueProblem> parse_seconds(std::string_view text);
// that longest time as seconds to the nanosecond: "9223372036.854775807".
std::string longest_duration_text();
// a size of 1 byte or more, in decimal with an optional K, M or G (KiB,
// MiB, GiB), that fits an int.
std::optional<int> parse_size(std::string_view text);

}  // namespace qps::record
