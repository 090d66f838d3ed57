#include "play/play_command_line.hpp"

#include <vector>

namespace qps::play {

namespace {

// Longer than any show, short enough for nanoseconds in 64 bits.
constexpr std::uint64_t MAX_PASS_GAP_MS = 1'000'000'000;
constexpr std::uint64_t MAX_TTL = 255;
// Faster than this no clock tells apart.
constexpr double MAX_SPEED = 1e9;

// The options that take a value, and what each is called when it is
// missing; the order is that of `Value`.
enum Value : std::size_t { INPUT, DESTINATION, SOURCE, SPEED, LOOP, PASS_GAP, TTL, INTERFACE };
constexpr kit::ValueOption VALUE_OPTIONS[] = {
    {"-r", "--read", "a file"},           {"-d", "--destination", "HOST:PORT"},
    {"-s", "--source", "[ADDR:]PORT"},    {"", "--speed", "a factor"},
    {"", "--loop", "a number of passes"}, {"", "--pass-gap", "a number of milliseconds"},
    {"", "--ttl", "a number of hops"},    {"", "--interface", "an interface name"},
};
enum Switch : std::size_t { TOP_SPEED, BROADCAST };
constexpr kit::SwitchOption SWITCHES[] = {
    {"", "--top-speed"},
    {"", "--broadcast"},
};

}  // namespace

std::optional<double> parse_speed(std::string_view text) {
  constexpr std::size_t MAX_DECIMALS = 9;
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view decimals =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (dot != std::string_view::npos && (decimals.empty() || decimals.size() > MAX_DECIMALS)) {
    return std::nullopt;
  }
  const auto units = kit::parse_digits(whole, static_cast<std::uint64_t>(MAX_SPEED));
  if (!units) return std::nullopt;
  double speed = static_cast<double>(*units);
  if (!decimals.empty()) {
    const auto digits = kit::parse_digits(decimals, 999'999'999);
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
  auto scanned = kit::scan_options(
      arguments, {.options = VALUE_OPTIONS, .switches = SWITCHES, .takes_operands = true});
  if (!scanned) return Unexpected{scanned.error()};
  const std::vector<std::optional<std::string>>& values = scanned->values;
  const bool top_speed = scanned->switched[TOP_SPEED];

  PlayCommand command;
  command.asked = scanned->asked();
  if (command.asked != kit::Asked::Work) return command;
  if (!values[INPUT]) return Unexpected{UsageError("no input: give -r FILE")};
  PlayRequest& request = command.request;
  request.input = *values[INPUT];
  request.filter = scanned->joined_operands();
  if (values[DESTINATION]) request.destination = *values[DESTINATION];
  request.source = values[SOURCE];
  request.interface = values[INTERFACE];
  request.broadcast = scanned->switched[BROADCAST];
  request.top_speed = top_speed;
  if (values[SPEED]) {
    if (top_speed) return Unexpected{UsageError("'--speed' and '--top-speed' exclude each other")};
    const auto speed = parse_speed(*values[SPEED]);
    if (!speed) {
      return Unexpected{UsageError("'--speed' needs a factor above 0, such as 2 or 0.5, not " +
                                   quoted(*values[SPEED]))};
    }
    request.speed = *speed;
  }
  if (values[LOOP]) {
    const auto passes = kit::parse_digits(*values[LOOP], UINT64_MAX);
    if (!passes) {
      return Unexpected{UsageError("'--loop' needs a number of passes, 0 for ever, not " +
                                   quoted(*values[LOOP]))};
    }
    request.passes = *passes;
  }
  if (values[PASS_GAP]) {
    const auto gap = kit::parse_digits(*values[PASS_GAP], MAX_PASS_GAP_MS);
    if (!gap) {
      return Unexpected{
          UsageError("'--pass-gap' needs a number of milliseconds, such as 500, not " +
                     quoted(*values[PASS_GAP]))};
    }
    request.pass_gap = std::chrono::milliseconds(static_cast<std::int64_t>(*gap));
  }
  if (values[TTL]) {
    const auto ttl = kit::parse_digits(*values[TTL], MAX_TTL);
    if (!ttl) {
      return Unexpected{
          UsageError("'--ttl' needs a number of hops from 0 to 255, not " + quoted(*values[TTL]))};
    }
    request.ttl = static_cast<int>(*ttl);
  }
  return command;
}

}  // namespace qps::play
