#include "record/record_command_line.hpp"

#include <algorithm>
#include <climits>
#include <limits>

#include "cli/replay_options.hpp"
#include "record/record_texts.hpp"

namespace qps::record {

// The port the replay sends to unless told, so that a recorder and a replay
// started without options meet.
static_assert(DEFAULT_LISTEN.substr(DEFAULT_LISTEN.rfind(':')) ==
              DEFAULT_HOST.substr(DEFAULT_HOST.rfind(':')));

namespace {

// Decimal digits, at least one, as a number up to `max`.
std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct Values {
  std::optional<std::string> output, listen, forward, count, duration, receive_buffer, interface;
};

// The options that take a value: where it goes, and what it is called when
// it is missing.
struct ValueOption {
  std::string_view name;
  std::optional<std::string> Values::*slot;
  std::string_view needs;
};
constexpr ValueOption VALUE_OPTIONS[] = {
    {"-w", &Values::output, "a file"},
    {"-l", &Values::listen, "[ADDR:]PORT"},
    {"--forward", &Values::forward, "HOST:PORT"},
    {"--count", &Values::count, "a number of datagrams"},
    {"--duration", &Values::duration, "a number of seconds"},
    {"--receive-buffer", &Values::receive_buffer, "a number of bytes"},
    {"--interface", &Values::interface, "an interface name"},
};

const ValueOption* value_option(std::string_view name) {
  for (const ValueOption& option : VALUE_OPTIONS) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

Result<std::uint64_t, ValueProblem> parse_count(std::string_view text) {
  const auto value = parse_digits(text, MAX_COUNT);
  if (value) {
    if (*value == 0) return Unexpected{ValueProblem::Malformed};
    return *value;
  }
  // Digits alone that are too many for the count, leading zeros aside.
  const std::size_t first = text.find_first_not_of('0');
  const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
  return Unexpected{digits_only && first != text.npos ? ValueProblem::TooLarge
                                                      : ValueProblem::Malformed};
}

Result<std::chrono::nanoseconds, ValueProblem> parse_seconds(std::string_view text) {
  std::uint64_t unit = 1;  // seconds
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      default:
        unit = 0;
        break;
    }
    if (unit != 0) {
      text.remove_suffix(1);
    } else {
      unit = 1;
    }
  }
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The number as its significant digits and a power of ten.
  std::string digits;
  std::int64_t power = 0;
  std::size_t at = 0;
  bool any_digit = false;
  for (; at < text.size() && is_digit(text[at]); ++at, any_digit = true) digits += text[at];
  if (at < text.size() && text[at] == '.') {
    for (++at; at < text.size() && is_digit(text[at]); ++at, any_digit = true) {
      digits += text[at];
      --power;
    }
  }
  if (!any_digit) return Unexpected{ValueProblem::Malformed};
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    const bool negative = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    if (at == text.size()) return Unexpected{ValueProblem::Malformed};
    std::int64_t exponent = 0;
    // Capped: past it, any number is far too large or rounds up to 1 ns.
    constexpr std::int64_t EXPONENT_CAP = 1'000'000;
    for (; at < text.size() && is_digit(text[at]); ++at) {
      exponent = std::min(EXPONENT_CAP, exponent * 10 + (text[at] - '0'));
    }
    power += negative ? -exponent : exponent;
  }
  if (at != text.size()) return Unexpected{ValueProblem::Malformed};
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return Unexpected{ValueProblem::Malformed};  // zero

  // In nanoseconds: digits × 10^shift, rounded up.
  std::int64_t shift = power + 9;
  bool rounded_up = false;
  if (shift < 0) {
    const std::size_t dropped = static_cast<std::size_t>(
        std::min<std::int64_t>(-shift, static_cast<std::int64_t>(digits.size())));
    rounded_up = digits.find_first_not_of('0', digits.size() - dropped) != std::string::npos;
    digits.resize(digits.size() - dropped);
    shift = 0;
  }
  constexpr auto MOST = static_cast<std::uint64_t>(INT64_MAX);
  if (static_cast<std::int64_t>(digits.size()) + shift > 20) {
    return Unexpected{ValueProblem::TooLarge};
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (MOST - digit) / 10) return Unexpected{ValueProblem::TooLarge};
    value = value * 10 + digit;
  }
  for (std::int64_t i = 0; i < shift; ++i) {
    if (value > MOST / 10) return Unexpected{ValueProblem::TooLarge};
    value *= 10;
  }
  if (rounded_up) {
    if (value == MOST) return Unexpected{ValueProblem::TooLarge};
    ++value;
  }
  if (value > MOST / unit) return Unexpected{ValueProblem::TooLarge};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(value * unit));
}

std::optional<int> parse_size(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        unit = std::uint64_t{1} << 10;
        break;
      case 'M':
        unit = std::uint64_t{1} << 20;
        break;
      case 'G':
        unit = std::uint64_t{1} << 30;
        break;
      default:
        break;
    }
    if (unit != 1) text.remove_suffix(1);
  }
  const auto value = parse_digits(text, static_cast<std::uint64_t>(INT_MAX) / unit);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<int>(*value * unit);
}

Result<RecordCommand, UsageError> parse_record_command_line(
    std::span<const std::string_view> arguments) {
  Values values;
  bool help = false, version = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "-h" || argument == "--help") {
      help = true;
      continue;
    }
    if (argument == "-V" || argument == "--version") {
      version = true;
      continue;
    }
    std::optional<std::string_view> attached;
    if (argument.starts_with("--")) {
      if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
        attached = argument.substr(equals + 1);
        argument = argument.substr(0, equals);
      }
    }
    const ValueOption* option = value_option(argument);
    if (option == nullptr) {
      // "-" alone is a value, never an option, and no value stands alone.
      if (argument.size() > 1 && argument[0] == '-') {
        return Unexpected{UsageError("unknown option " + quoted_value(argument))};
      }
      return Unexpected{UsageError("unexpected argument " + quoted_value(argument))};
    }
    std::optional<std::string>& slot = values.*(option->slot);
    if (slot.has_value()) return Unexpected{UsageError(quoted_value(argument) + " given twice")};
    if (!attached && i + 1 < arguments.size()) attached = arguments[++i];
    // An empty name is no file; left through, "-w ''" would fail later and
    // less clearly.
    if (!attached || attached->empty()) {
      return Unexpected{
          UsageError(quoted_value(argument) + " needs " + std::string(option->needs))};
    }
    slot = std::string(*attached);
  }

  RecordCommand command;
  if (help) {
    command.action = RecordCommand::Action::Help;
    return command;
  }
  if (version) {
    command.action = RecordCommand::Action::Version;
    return command;
  }
  if (!values.output) return Unexpected{UsageError("no output: give -w OUT")};
  RecordRequest& request = command.request;
  request.output = *values.output;
  request.listen = values.listen.value_or(std::string(DEFAULT_LISTEN));
  request.forward = values.forward;
  request.interface = values.interface;
  if (values.count) {
    auto count = parse_count(*values.count);
    if (!count) {
      return Unexpected{UsageError(count.error() == ValueProblem::TooLarge
                                       ? "'--count' takes at most " + std::to_string(MAX_COUNT) +
                                             " datagrams, not " + quoted_value(*values.count)
                                       : "'--count' needs a number of datagrams, 1 or more, not " +
                                             quoted_value(*values.count))};
    }
    request.count = *count;
  }
  if (values.duration) {
    auto duration = parse_seconds(*values.duration);
    if (!duration) {
      return Unexpected{UsageError(
          duration.error() == ValueProblem::TooLarge
              ? "'--duration' takes at most " + std::to_string(MAX_SECONDS) +
                    " seconds (292 years), not " + quoted_value(*values.duration)
              : "'--duration' needs a time above 0, in seconds or with s, m or h, such as 90, "
                "0.5, 90s, 1.5m or 2h, not " +
                    quoted_value(*values.duration))};
    }
    request.duration = *duration;
  }
  if (values.receive_buffer) {
    request.receive_buffer = parse_size(*values.receive_buffer);
    if (!request.receive_buffer) {
      return Unexpected{UsageError(
          "'--receive-buffer' needs a number of bytes, such as 65536 or 8M, up to 2047M, not " +
          quoted_value(*values.receive_buffer))};
    }
  }
  return command;
}

}  // namespace qps::record
