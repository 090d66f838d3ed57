#pragma once

// The option scanning that the companion programs share: short and long
// forms, "--name=value" for a long form, switches that take no value,
// -h/--help, -V/--version and an option given twice. What the values mean
// stays with each program.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/usage_error.hpp"

namespace qps::kit {

// An option that takes a value: its forms (either may be empty) and what
// the complaint says it needs ("a file", "HOST:PORT").
// A short form also takes its value attached, as "-wout.pcap" or
// "-w=out.pcap"; a long form as "--write=out.pcap".
struct ValueOption {
  std::string_view short_name;  // "-w"
  std::string_view long_name;   // "--write"
  std::string_view needs;
  // Whether it may be given more than once, each time with a value of its
  // own ("-l 5568 -l 6454"); otherwise a second one is refused.
  bool repeatable = false;
};

// An option that takes no value: it is given or not, and given twice it is
// refused as a value option is; "--name=value" names no option.
struct SwitchOption {
  std::string_view short_name;  // may be empty
  std::string_view long_name;   // "--top-speed"
};

// What a companion's command line asks for: its help, its version, or the
// program's own work.
enum class Asked { Work, Help, Version };

struct ScannedOptions {
  bool help = false;
  bool version = false;
  // Help wins over the version, and both over anything missing or
  // conflicting, which only the work needs.
  Asked asked() const;
  // The operands joined by spaces, as the words of a filter expression.
  std::string joined_operands() const;
  // Per option of the table, in its order: the value given, if any (the
  // first of a repeatable option's).
  std::vector<std::optional<std::string>> values;
  // Per option of the table, in its order: every value given, in order.
  std::vector<std::vector<std::string>> every_value;
  // Per switch of the table, in its order: whether it was given.
  std::vector<bool> switched;
  // The words after the options, when the program takes any.
  std::vector<std::string_view> operands;
};

struct ScanRules {
  std::span<const ValueOption> options;
  std::span<const SwitchOption> switches = {};
  // Whether words follow the options: the first word that is no option,
  // or everything after "--", starts them. Otherwise a word is refused.
  bool takes_operands = false;
  // How a complaint quotes what it refuses.
  std::string (*quote)(std::string_view) = &quoted;
};

// Decimal digits, at least one and nothing else, as a number up to `max`:
// the counts, sizes and times the companions' options take.
std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max);

Result<ScannedOptions, UsageError> scan_options(std::span<const std::string_view> arguments,
                                                const ScanRules& rules);

}  // namespace qps::kit
