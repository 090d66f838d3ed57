/*
 * Turns the player's arguments into a PlayCommand, or into the message for the first thing wrong
 * with them. The options are scanned into tables indexed by the enums below, then taken one by one
 * into the request, with a check for combinations that exclude each other. The destination mode is
 * settled first, because the --map rules and the limits on standard input depend on it. Apart from
 * the wall clock, which --at needs, the result comes from the arguments alone; no file is opened
 * here.
 */
#include "play/play_command_line.hpp"

#include <vector>

#include "base/shown_text.hpp"
#include "net/address_text.hpp"
#include "play/play_clock.hpp"
#include "play/play_time.hpp"

namespace qps::play {

namespace {

// Longer than any show, short enough for nanoseconds in 64 bits.
constexpr std::uint64_t MAX_PASS_GAP_MS = 1'000'000'000;
// The TTL field of an IP header is one byte.
constexpr std::uint64_t MAX_TTL = 255;
// Faster than this no clock tells apart.
constexpr double MAX_SPEED = 1e9;

// The options that take a value, and what each is called when it is
// missing; the order is that of `Value`.
enum Value : std::size_t {
  // The enumerators index `values` and `every_value`, so a new option needs the same place here
  // and in VALUE_OPTIONS, or each later option would read its neighbour's value.
  INPUT,
  DESTINATION,
  SOURCE,
  SPEED,
  LOOP,
  PASS_GAP,
  TTL,
  INTERFACE,
  MAP,
  FROM,
  TO,
  AT,
  WAIT_FOR
};
// --map alone carries the extra flag, and it alone is read through every_value, where each rule
// given is kept in order.
constexpr kit::ValueOption VALUE_OPTIONS[] = {
    {"-r", "--read", "a file"},
    {"-d", "--destination", "HOST:PORT or HOST"},
    {"-s", "--source", "[ADDR:]PORT"},
    {"", "--speed", "a factor"},
    {"", "--loop", "a number of passes"},
    {"", "--pass-gap", "a number of milliseconds"},
    {"", "--ttl", "a number of hops"},
    {"", "--interface", "an interface name"},
    {"", "--map", "FROM=TO", true},
    {"", "--from", "a time into the capture"},
    {"", "--to", "a time into the capture"},
    {"", "--at", "a time"},
    {"", "--wait-for", "[ADDR:]PORT"},
};
// Indexes `switched`, so it must keep the order of SWITCHES.
enum Switch : std::size_t { TOP_SPEED, BROADCAST, KEEP_DESTINATIONS, KEEP_SOURCE_PORTS };
constexpr kit::SwitchOption SWITCHES[] = {
    {"", "--top-speed"},
    {"", "--broadcast"},
    {"", "--keep-destinations"},
    {"", "--keep-source-ports"},
};

UsageError exclusive(std::string_view one, std::string_view other) {
  return UsageError(quoted(one) + " and " + quoted(other) + " exclude each other");
}

// Where the datagrams go, from -d and --keep-destinations.
Result<void, UsageError> take_destination(const std::optional<std::string>& given, bool keep,
                                          PlayRequest& request) {
  // Without -d the request keeps the destination it was created with, and the last branch below
  // judges that one.
  if (given) request.destination = *given;
  // Tested before `keep`, so that -d with this word and --keep-destinations may be given together:
  // they ask for the same thing. Any other -d contradicts the switch.
  if (given && *given == CAPTURED_DESTINATIONS) {
    request.mode = DestinationMode::Captured;
  } else if (keep) {
    if (given) return Unexpected{exclusive("--keep-destinations", "-d " + *given)};
    request.mode = DestinationMode::Captured;
    // Makes the request read the same whichever way captured destinations were asked for.
    request.destination = std::string(CAPTURED_DESTINATIONS);
  } else {
    // HOST:PORT sends everything to one place; HOST alone leaves each datagram its captured port.
    request.mode =
        gives_port(request.destination) ? DestinationMode::Fixed : DestinationMode::CapturedPort;
  }
  return {};
}

Result<std::optional<Nanoseconds>, UsageError> offset_of(std::string_view option,
                                                         const std::optional<std::string>& text) {
  // An option that was not given is a success without a value, which callers can tell from a text
  // that does not parse.
  if (!text) return std::optional<Nanoseconds>();
  const auto offset = parse_offset(*text);
  if (!offset) {
    return Unexpected{UsageError(quoted(option) +
                                 " needs a time into the capture, seconds or [[H:]M:]S[.frac] "
                                 "such as 90 or 1:30.5, not " +
                                 quoted_value(*text))};
  }
  return std::optional(*offset);
}

}  // namespace

// Reads the digits on each side of the dot as whole numbers and joins them. For "1.05" the whole
// part is 1, the decimals are 5 and the scale is 100, from the two characters after the dot, so
// the leading zero counts: 1 + 5 / 100.
std::optional<double> parse_speed(std::string_view text) {
  constexpr std::size_t MAX_DECIMALS = 9;
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view decimals =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // A dot needs one to nine digits after it, so "2." is refused; nine digits also fit the limit
  // given to parse_digits below.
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
  // "0" and "0.0" get this far and are refused here. So is "1000000000.5", whose whole part is
  // just within the limit but whose sum is not.
  if (speed <= 0 || speed > MAX_SPEED) return std::nullopt;
  return speed;
}

// Takes the wall clock once and passes it on; the overload with `now_ns` gives the same answer for
// the same time, whenever it is called.
Result<PlayCommand, UsageError> parse_play_command_line(
    std::span<const std::string_view> arguments) {
  return parse_play_command_line(arguments, realtime_now().count());
}

// Stops at the first error, so the order of the checks decides which of several mistakes is told.
// `now_ns` is nanoseconds since the epoch and serves only --at.
Result<PlayCommand, UsageError> parse_play_command_line(std::span<const std::string_view> arguments,
                                                        std::int64_t now_ns) {
  auto scanned = kit::scan_options(
      arguments, {.options = VALUE_OPTIONS, .switches = SWITCHES, .takes_operands = true});
  if (!scanned) return Unexpected{scanned.error()};
  const std::vector<std::optional<std::string>>& values = scanned->values;
  const bool top_speed = scanned->switched[TOP_SPEED];

  PlayCommand command;
  command.asked = scanned->asked();
  // When something other than work is asked for, the command returns with its request unfilled,
  // before a missing -r could count as an error.
  if (command.asked != kit::Asked::Work) return command;
  if (!values[INPUT]) return Unexpected{UsageError("no input: give -r FILE")};
  PlayRequest& request = command.request;
  request.input = *values[INPUT];
  request.filter = scanned->joined_operands();
  auto destined =
      take_destination(values[DESTINATION], scanned->switched[KEEP_DESTINATIONS], request);
  if (!destined) return Unexpected{std::move(destined).error()};
  for (const std::string& text : scanned->every_value[MAP]) {
    // Needs the mode that take_destination has just set. It comes before parsing, so with a fixed
    // destination even a malformed rule gets this message.
    if (request.mode == DestinationMode::Fixed) {
      return Unexpected{UsageError(
          "'--map' rewrites captured destinations: give -d HOST or --keep-destinations")};
    }
    auto rule = parse_map_rule(text);
    if (!rule) {
      return Unexpected{UsageError("'--map' " + quoted_value(text) + ": " + rule.error() +
                                   "; such as 10.0.0.0/8=127.0.0.1 or :5568=:5569")};
    }
    // Order is kept, since the first rule that matches wins.
    request.maps.push_back(std::move(*rule));
  }
  request.keep_source_ports = scanned->switched[KEEP_SOURCE_PORTS];
  request.source = values[SOURCE];
  if (request.source && request.keep_source_ports) {
    return Unexpected{exclusive("-s", "--keep-source-ports")};
  }
  auto from = offset_of("--from", values[FROM]);
  if (!from) return Unexpected{std::move(from).error()};
  auto to = offset_of("--to", values[TO]);
  if (!to) return Unexpected{std::move(to).error()};
  request.part = CapturePart{*from, *to};
  // Equal times are refused too: `to` is not part of the part, so nothing would be left to play.
  // With only one of them given there is nothing to compare.
  if (*from && *to && **from >= **to) {
    return Unexpected{UsageError("'--from' " + offset_text(**from) + " is not before '--to' " +
                                 offset_text(**to))};
  }
  if (values[AT]) {
    if (values[WAIT_FOR]) return Unexpected{exclusive("--at", "--wait-for")};
    request.at_ns = parse_wall_time(*values[AT], now_ns);
    if (!request.at_ns) {
      return Unexpected{
          UsageError("'--at' needs HH:MM:SS[.frac] (local time), an RFC 3339 time such as "
                     "2026-12-17T20:00:00Z, or @SECONDS since the epoch, not " +
                     quoted_value(*values[AT]))};
    }
    request.at_text = *values[AT];
  }
  request.wait_for = values[WAIT_FOR];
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
    // Any 64-bit count is accepted, and 0 stands for playing without end.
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
    // The limit of 10^9 ms is 10^15 ns, well within a signed 64-bit count, so neither the cast nor
    // a conversion to nanoseconds overflows.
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
  // Standard input is read once: no second pass, and no first look for
  // the destinations before the show.
  if (request.input == "-") {
    // 0 is refused here as well, since playing for ever also reads the input again. Both checks
    // use fields filled in above, so they must stay after the options are taken.
    if (request.passes != 1) {
      return Unexpected{UsageError(
          "'-r -' plays standard input once: '--loop' needs a file, which each pass reads anew")};
    }
    if (request.mode != DestinationMode::Fixed || request.keep_source_ports) {
      return Unexpected{UsageError(
          "'-r -' plays standard input once: to send each datagram to its own destination or "
          "from its own port, the player reads the capture twice, so give a file")};
    }
  }
  return command;
}

}  // namespace qps::play
