#include "play/play_command_line.hpp"

namespace qps::play {

namespace {

// Longer than any show, short enough for nanoseconds in 64 bits.
constexpr std::uint64_t MAX_PASS_GAP_MS = 1'000'000'000;
constexpr std::uint64_t MAX_TTL = 255;
// Faster than this no clock tells apart.
constexpr double MAX_SPEED = 1e9;

struct Values {
  std::optional<std::string> input, destination, source, speed, loop, pass_gap, ttl, interface;
};

// The options that take a value: their short and long names, where the
// value goes, and what it is called when it is missing.
struct ValueOption {
  std::string_view short_name;
  std::string_view long_name;
  std::optional<std::string> Values::*slot;
  std::string_view needs;
};
constexpr ValueOption VALUE_OPTIONS[] = {
    {"-r", "--read", &Values::input, "a file"},
    {"-d", "--destination", &Values::destination, "HOST:PORT"},
    {"-s", "--source", &Values::source, "[ADDR:]PORT"},
    {"", "--speed", &Values::speed, "a factor"},
    {"", "--loop", &Values::loop, "a number of passes"},
    {"", "--pass-gap", &Values::pass_gap, "a number of milliseconds"},
    {"", "--ttl", &Values::ttl, "a number of hops"},
    {"", "--interface", &Values::interface, "an interface name"},
};

const ValueOption* value_option(std::string_view name) {
  for (const ValueOption& option : VALUE_OPTIONS) {
    if (option.long_name == name || (!option.short_name.empty() && option.short_name == name)) {
      return &option;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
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

std::optional<double> parse_speed(std::string_view text) {
  constexpr std::size_t MAX_DECIMALS = 9;
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view decimals =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (dot != std::string_view::npos && (decimals.empty() || decimals.size() > MAX_DECIMALS)) {
    return std::nullopt;
  }
  const auto units = parse_number(whole, static_cast<std::uint64_t>(MAX_SPEED));
  if (!units) return std::nullopt;
  double speed = static_cast<double>(*units);
  if (!decimals.empty()) {
    const auto digits = parse_number(decimals, 999'999'999);
    if (!digits) return std::nullopt;
    double scale = 1;
    for (std::size_t i = 0; i < decimals.size(); ++i) scale *= 10;
    speed += static_cast<double>(*digits) / scale;
  }
  if (speed <= 0 || speed > MAX_SPEED) return std::nullopt;
  return speed;
}

Result<PlayCommand, UsageError> parse_play_command_line(
    std::span<const std::string_view> arguments) {
  Values values;
  bool help = false, version = false, top_speed = false, broadcast = false;
  std::string expression;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if (argument == "-h" || argument == "--help") {
      help = true;
      continue;
    }
    if (argument == "-V" || argument == "--version") {
      version = true;
      continue;
    }
    if (argument == "--top-speed" || argument == "--broadcast") {
      (argument == "--top-speed" ? top_speed : broadcast) = true;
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
      // "-" alone is no option; the expression starts at the first word
      // that is none.
      if (argument.size() > 1 && argument[0] == '-') {
        return Unexpected{UsageError("unknown option " + quoted(argument))};
      }
      break;
    }
    std::optional<std::string>& slot = values.*(option->slot);
    if (slot.has_value()) return Unexpected{UsageError(quoted(argument) + " given twice")};
    if (!attached && i + 1 < arguments.size()) attached = arguments[++i];
    if (!attached || attached->empty()) {
      return Unexpected{UsageError(quoted(argument) + " needs " + std::string(option->needs))};
    }
    slot = std::string(*attached);
  }
  for (; i < arguments.size(); ++i) {
    if (!expression.empty()) expression += ' ';
    expression += arguments[i];
  }

  PlayCommand command;
  if (help) {
    command.action = PlayCommand::Action::Help;
    return command;
  }
  if (version) {
    command.action = PlayCommand::Action::Version;
    return command;
  }
  if (!values.input) return Unexpected{UsageError("no input: give -r FILE")};
  PlayRequest& request = command.request;
  request.input = *values.input;
  request.filter = expression;
  if (values.destination) request.destination = *values.destination;
  request.source = values.source;
  request.interface = values.interface;
  request.broadcast = broadcast;
  request.top_speed = top_speed;
  if (values.speed) {
    if (top_speed) return Unexpected{UsageError("'--speed' and '--top-speed' exclude each other")};
    const auto speed = parse_speed(*values.speed);
    if (!speed) {
      return Unexpected{UsageError("'--speed' needs a factor above 0, such as 2 or 0.5, not " +
                                   quoted(*values.speed))};
    }
    request.speed = *speed;
  }
  if (values.loop) {
    const auto passes = parse_number(*values.loop, UINT64_MAX);
    if (!passes) {
      return Unexpected{
          UsageError("'--loop' needs a number of passes, 0 for ever, not " + quoted(*values.loop))};
    }
    request.passes = *passes;
  }
  if (values.pass_gap) {
    const auto gap = parse_number(*values.pass_gap, MAX_PASS_GAP_MS);
    if (!gap) {
      return Unexpected{
          UsageError("'--pass-gap' needs a number of milliseconds, such as 500, not " +
                     quoted(*values.pass_gap))};
    }
    request.pass_gap = std::chrono::milliseconds(static_cast<std::int64_t>(*gap));
  }
  if (values.ttl) {
    const auto ttl = parse_number(*values.ttl, MAX_TTL);
    if (!ttl) {
      return Unexpected{
          UsageError("'--ttl' needs a number of hops from 0 to 255, not " + quoted(*values.ttl))};
    }
    request.ttl = static_cast<int>(*ttl);
  }
  return command;
}

}  // namespace qps::play
