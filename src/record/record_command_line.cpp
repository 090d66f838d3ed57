#include "record/record_command_line.hpp"

#include <climits>
#include <limits>

#include "cli/replay_options.hpp"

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

std::optional<std::uint64_t> parse_count(std::string_view text) {
  const auto value = parse_digits(text, std::numeric_limits<std::uint64_t>::max());
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::optional<std::chrono::nanoseconds> parse_seconds(std::string_view text) {
  constexpr std::uint64_t NS_PER_SECOND = 1'000'000'000;
  constexpr std::size_t MAX_DECIMALS = 9;
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view decimals =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (dot != std::string_view::npos && (decimals.empty() || decimals.size() > MAX_DECIMALS)) {
    return std::nullopt;
  }
  // Whole seconds that a count of nanoseconds still holds.
  const auto seconds = parse_digits(
      whole, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / NS_PER_SECOND);
  if (!seconds) return std::nullopt;
  std::uint64_t fraction = 0;
  if (!decimals.empty()) {
    const auto digits = parse_digits(decimals, NS_PER_SECOND);
    if (!digits) return std::nullopt;
    fraction = *digits;
    for (std::size_t i = decimals.size(); i < MAX_DECIMALS; ++i) fraction *= 10;
  }
  const std::uint64_t total = *seconds * NS_PER_SECOND + fraction;
  if (total == 0) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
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
        return Unexpected{UsageError("unknown option " + quoted(argument))};
      }
      return Unexpected{UsageError("unexpected argument " + quoted(argument))};
    }
    std::optional<std::string>& slot = values.*(option->slot);
    if (slot.has_value()) return Unexpected{UsageError(quoted(argument) + " given twice")};
    if (!attached && i + 1 < arguments.size()) attached = arguments[++i];
    // An empty name is no file; left through, "-w ''" would fail later and
    // less clearly.
    if (!attached || attached->empty()) {
      return Unexpected{UsageError(quoted(argument) + " needs " + std::string(option->needs))};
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
    request.count = parse_count(*values.count);
    if (!request.count) {
      return Unexpected{UsageError("'--count' needs a number of datagrams, 1 or more, not " +
                                   quoted(*values.count))};
    }
  }
  if (values.duration) {
    request.duration = parse_seconds(*values.duration);
    if (!request.duration) {
      return Unexpected{
          UsageError("'--duration' needs a number of seconds above 0, such as 90 or 0.5, not " +
                     quoted(*values.duration))};
    }
  }
  if (values.receive_buffer) {
    request.receive_buffer = parse_size(*values.receive_buffer);
    if (!request.receive_buffer) {
      return Unexpected{UsageError(
          "'--receive-buffer' needs a number of bytes, such as 65536 or 8M, up to 2047M, not " +
          quoted(*values.receive_buffer))};
    }
  }
  return command;
}

}  // namespace qps::record
