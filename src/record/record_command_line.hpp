#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/usage_error.hpp"
#include "record/record_run.hpp"

namespace qps::record {

// What the command line asks for.
struct RecordCommand {
  enum class Action { Record, Help, Version };
  Action action = Action::Record;
  RecordRequest request;  // for Record
};

// Parses the arguments after the program name: -w OUT, -l [ADDR:]PORT,
// --forward HOST:PORT, --count N, --duration SECONDS, --receive-buffer
// BYTES, --interface IF, -h/--help, -V/--version. A long option also takes its value as
// "--count=N". Help and version win over missing options. Listening
// defaults to DEFAULT_LISTEN.
Result<RecordCommand, UsageError> parse_record_command_line(
    std::span<const std::string_view> arguments);

// Where the recorder listens unless told: the tool's default destination
// port, on every IPv4 address.
inline constexpr std::string_view DEFAULT_LISTEN = "0.0.0.0:9763";

// The values of the options, or nullopt for text that is none:
// a count of 1 or more, in decimal;
std::optional<std::uint64_t> parse_count(std::string_view text);
// seconds above 0, in decimal with up to 9 decimals ("2", "0.5");
std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text);
// a size of 1 byte or more, in decimal with an optional K, M or G (KiB,
// MiB, GiB), that fits an int.
std::optional<int> parse_size(std::string_view text);

}  // namespace qps::record
