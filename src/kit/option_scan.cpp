/*
 * Turns a command line into values, switches and operands in one pass from left to right, looking
 * each word up in the two tables of the rules. The result's vectors are as long as those tables,
 * so the index of an entry is also the index of its result. The first refused word ends the scan
 * with an error, even after help was seen; asked() ranks help, version and work only once a scan
 * has succeeded.
 */
#include "kit/option_scan.hpp"

namespace qps::kit {

namespace {

// "-w": a dash and one letter.
constexpr std::size_t SHORT_FORM_LEN = 2;

// Where `argument` is in `table`, or the table's size. An empty form names
// no option: an empty word is a word.
template <typename Option>
std::size_t index_of(std::span<const Option> table, std::string_view argument) {
  std::size_t index = 0;
  while (index < table.size() &&
         (table[index].short_name.empty() || argument != table[index].short_name) &&
         argument != table[index].long_name) {
    ++index;
  }
  return index;
}

}  // namespace

Result<ScannedOptions, UsageError> scan_options(std::span<const std::string_view> arguments,
                                                const ScanRules& rules) {
  ScannedOptions scanned;
  scanned.values.resize(rules.options.size());
  scanned.every_value.resize(rules.options.size());
  scanned.switched.resize(rules.switches.size());
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    // Stepping past "--" keeps it out of the operands, while a second "--" stays among them.
    // Without operands it falls through and is refused as an unknown option.
    if (rules.takes_operands && argument == "--") {
      ++i;
      break;
    }
    if (argument == "-h" || argument == "--help") {
      scanned.help = true;
      continue;
    }
    if (argument == "-V" || argument == "--version") {
      scanned.version = true;
      continue;
    }
    // Compared before any "=" is split off, so "--top=1" is no switch here and ends up refused as
    // unknown option "--top".
    if (const std::size_t on = index_of(rules.switches, argument); on < rules.switches.size()) {
      if (scanned.switched[on]) {
        return Unexpected{UsageError(rules.quote(argument) + " given twice")};
      }
      scanned.switched[on] = true;
      continue;
    }
    std::optional<std::string_view> attached;
    if (argument.starts_with("--")) {
      if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
        attached = argument.substr(equals + 1);
        argument = argument.substr(0, equals);
      }
    } else if (argument.size() > SHORT_FORM_LEN && argument[0] == '-' &&
               index_of(rules.options, argument.substr(0, SHORT_FORM_LEN)) < rules.options.size()) {
      // "-rFILE" and "-r=FILE", as the tool takes "-fFILE" and "-f=FILE".
      attached = argument.substr(SHORT_FORM_LEN);
      // The argument is longer than two characters here, so there is a front to look at. One "="
      // goes and no more: "-w==x" gives "=x".
      if (attached->front() == '=') attached->remove_prefix(1);
      argument = argument.substr(0, SHORT_FORM_LEN);
    }
    const std::size_t index = index_of(rules.options, argument);
    if (index == rules.options.size()) {
      // "-" alone names standard input or output, never an option.
      if (argument.size() > 1 && argument[0] == '-') {
        return Unexpected{UsageError("unknown option " + rules.quote(argument))};
      }
      // Leaves `i` on this word, which becomes the first operand.
      if (rules.takes_operands) break;
      return Unexpected{UsageError("unexpected argument " + rules.quote(argument))};
    }
    std::optional<std::string>& slot = scanned.values[index];
    if (slot.has_value() && !rules.options[index].repeatable) {
      return Unexpected{UsageError(rules.quote(argument) + " given twice")};
    }
    // The next word is the value whatever it looks like: "-r --write" reads "--write". Moving `i`
    // on keeps it from being scanned as an option too. "--read=" has an empty value attached and
    // so takes no further word.
    if (!attached && i + 1 < arguments.size()) attached = arguments[++i];
    // An empty name is no file; left through, "-w ''" would write standard
    // output or fail later and less clearly.
    if (!attached || attached->empty()) {
      return Unexpected{
          UsageError(rules.quote(argument) + " needs " + std::string(rules.options[index].needs))};
    }
    if (!slot) slot = std::string(*attached);
    scanned.every_value[index].emplace_back(*attached);
  }
  // When the loop ran to its end, `i` is the size and the operands are empty. They are views of
  // the caller's words, which must outlive them, whereas the option values are copies.
  scanned.operands.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return scanned;
}

Asked ScannedOptions::asked() const {
  if (help) return Asked::Help;
  if (version) return Asked::Version;
  return Asked::Work;
}

std::string ScannedOptions::joined_operands() const {
  std::string joined;
  for (const std::string_view word : operands) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

std::optional<std::uint64_t> parse_digits(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit <= max without computing it, so nothing overflows. With max 255 and
    // value 25, digit 5 passes as 25 <= 250 / 10, and digit 6 fails as 25 > 249 / 10 = 24. The
    // check of `digit` comes first because max - digit would wrap around for a smaller max.
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace qps::kit
