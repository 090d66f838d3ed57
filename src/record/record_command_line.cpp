/*
 * Turns the recorder's arguments into a RecorderCommand or a usage error. The scan sorts the
 * arguments into one slot per option; the request is then filled from those slots, and the first
 * value refused ends the parse. Count, duration and buffer size become numbers here, while the
 * output, listens, forward and interface stay as text. The number parsers work in whole integers
 * and test against the limit before they multiply, so no value wraps.
 */
#include "record/record_command_line.hpp"

#include <algorithm>
#include <climits>
#include <limits>
#include <utility>
#include <vector>

#include "record/record_texts.hpp"

namespace qps::record {

namespace {

// In the order of the slots below; the same names as the other companions.
constexpr kit::ValueOption OPTIONS[] = {
    {"-w", "--write", "a file"},
    {"-l", "--listen", "[ADDR:]PORT", true},
    {"", "--forward", "HOST[:PORT]"},
    {"", "--count", "a number of datagrams"},
    {"", "--duration", "a number of seconds"},
    {"", "--receive-buffer", "a number of bytes"},
    {"", "--interface", "an interface name"},
};
// Unscoped, so that a slot indexes the scanned values without a cast. A new option needs its row
// above and its slot here at the same position, or values land in the wrong field.
enum Slot : std::size_t { WRITE, LISTEN, FORWARD, COUNT, DURATION, RECEIVE_BUFFER, INTERFACE };

}  // namespace

Result<std::uint64_t, ValueProblem> parse_count(std::string_view text) {
  const auto value = kit::parse_digits(text, MAX_COUNT);
  if (value) {
    if (*value == 0) return Unexpected{ValueProblem::Malformed};
    return *value;
  }
  // Digits alone that are too many for the count, leading zeros aside.
  const std::size_t first = text.find_first_not_of('0');
  // The second look only chooses the complaint: "18446744073709551616" is all digits and not all
  // zeros, so it is too large, while "1e3" holds a letter and is malformed.
  const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == text.npos;
  return Unexpected{digits_only && first != text.npos ? ValueProblem::TooLarge
                                                      : ValueProblem::Malformed};
}

// Exact, without floating point: "1.5m" gives unit 60, digits "15" and power -1, so shift is 8,
// value 1'500'000'000 and the result 90'000'000'000 ns.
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
        // Marks a last character that is no suffix, which then stays in the text: a digit belongs
        // to the number, and the d of "1d" is refused further down.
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
  // A digit on either side of the point is enough: ".5" and "5." pass, "." does not.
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
  // The whole text must be used up: "1ms" loses its s as the suffix, and the m left over is
  // refused here.
  if (at != text.size()) return Unexpected{ValueProblem::Malformed};
  // Leading zeros go, because the length check below takes the number of digits for the size of
  // the number. With zeros alone the search gives npos, and the min turns that into erasing
  // everything.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return Unexpected{ValueProblem::Malformed};  // zero

  // In nanoseconds: digits × 10^shift, rounded up.
  std::int64_t shift = power + 9;
  bool rounded_up = false;
  // Digits below a nanosecond are cut off, and any that is not zero rounds up. "1.0000000001" has
  // shift -1: the last 1 of "10000000001" goes, and 1'000'000'000 becomes 1'000'000'001. "1e-30"
  // loses its only digit, and 0 becomes 1.
  if (shift < 0) {
    const std::size_t dropped = static_cast<std::size_t>(
        std::min<std::int64_t>(-shift, static_cast<std::int64_t>(digits.size())));
    rounded_up = digits.find_first_not_of('0', digits.size() - dropped) != std::string::npos;
    digits.resize(digits.size() - dropped);
    shift = 0;
  }
  constexpr auto MOST = static_cast<std::uint64_t>(INT64_MAX);
  // The first digit is not zero, so more than 20 places is past the 19 digits of MOST. This also
  // keeps the multiplying loop short, as an exponent can bring shift to about a million.
  if (static_cast<std::int64_t>(digits.size()) + shift > 20) {
    return Unexpected{ValueProblem::TooLarge};
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying: after 922337203685477580, a digit 7 reaches MOST exactly and an 8
    // is refused.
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
  // The number may fit and its product not: 4294967296 s does in nanoseconds, but 4294967296h does
  // not.
  if (value > MOST / unit) return Unexpected{ValueProblem::TooLarge};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(value * unit));
}

std::string longest_duration_text() {
  constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
  constexpr std::int64_t MOST = std::chrono::nanoseconds::max().count();
  const std::string fraction = std::to_string(MOST % NS_PER_SECOND);
  // Zeros pad the fraction to nine places; without them a remainder of 5 ns would read as half a
  // second.
  return std::to_string(MOST / NS_PER_SECOND) + "." + std::string(9 - fraction.size(), '0') +
         fraction;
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
  // Dividing the limit by the unit keeps the product within an int: with G at most 1 passes, with
  // M at most 2047.
  const auto value = kit::parse_digits(text, static_cast<std::uint64_t>(INT_MAX) / unit);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<int>(*value * unit);
}

Result<RecorderCommand, UsageError> parse_record_command_line(
    std::span<const std::string_view> arguments) {
  auto scanned = kit::scan_options(arguments, {.options = OPTIONS, .quote = &quoted_value});
  if (!scanned) return Unexpected{std::move(scanned).error()};
  std::vector<std::optional<std::string>>& values = scanned->values;

  RecorderCommand command;
  command.asked = scanned->asked();
  // Help and version return before the output is required, with the request left at its defaults.
  // A scan error has already been returned above, even when help was asked for.
  if (command.asked != kit::Asked::Work) return command;
  if (!values[WRITE]) return Unexpected{UsageError("no output: give -w OUT")};
  RecorderRequest& request = command.request;
  request.output = *values[WRITE];
  // Every value given, in order, as this option may be repeated.
  request.listens = scanned->every_value[LISTEN];
  if (request.listens.empty()) request.listens.emplace_back(DEFAULT_LISTEN);
  request.forward = values[FORWARD];
  request.interface = values[INTERFACE];
  if (values[COUNT]) {
    auto count = parse_count(*values[COUNT]);
    if (!count) {
      return Unexpected{UsageError(count.error() == ValueProblem::TooLarge
                                       ? "'--count' takes at most " + std::to_string(MAX_COUNT) +
                                             " datagrams, not " + quoted_value(*values[COUNT])
                                       : "'--count' needs a number of datagrams, 1 or more, not " +
                                             quoted_value(*values[COUNT]))};
    }
    request.count = *count;
  }
  if (values[DURATION]) {
    auto duration = parse_seconds(*values[DURATION]);
    if (!duration) {
      return Unexpected{UsageError(
          duration.error() == ValueProblem::TooLarge
              ? "'--duration' takes at most " + longest_duration_text() +
                    " seconds (292 years), not " + quoted_value(*values[DURATION])
              : "'--duration' needs a time above 0, in seconds or with s, m or h, such as 90, "
                "0.5, 90s, 1.5m or 2h, not " +
                    quoted_value(*values[DURATION]))};
    }
    request.duration = *duration;
  }
  if (values[RECEIVE_BUFFER]) {
    request.receive_buffer = parse_size(*values[RECEIVE_BUFFER]);
    // parse_size gives no reason, so one message names both the form and the limit.
    if (!request.receive_buffer) {
      return Unexpected{UsageError(
          "'--receive-buffer' needs a number of bytes, such as 65536 or 8M, up to 2047M, not " +
          quoted_value(*values[RECEIVE_BUFFER]))};
    }
  }
  return command;
}

}  // namespace qps::record
