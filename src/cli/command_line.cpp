#include "cli/command_line.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/exit_status.hpp"
#include "base/utf8.hpp"
#include "base/write_all.hpp"
#include "cli/help_text.hpp"
#include "cli/suggest.hpp"

namespace qps {

namespace {

enum class OptionName { File, Host };

constexpr std::string_view FILE_LONG = "file";
constexpr std::string_view HOST_LONG = "host";
constexpr std::string_view HELP_LONG = "help";
constexpr std::string_view VERSION_LONG = "version";

// Flags before options: on equal scores the earlier candidate is offered.
constexpr std::string_view SUGGESTION_CANDIDATES[] = {HELP_LONG, VERSION_LONG, FILE_LONG,
                                                      HOST_LONG};

bool use_colour(bool stderr_is_terminal, std::optional<std::string_view> term) {
  return stderr_is_terminal && term != "dumb";
}

std::string_view strip_leading(std::string_view text, char dropped) {
  while (!text.empty() && text.front() == dropped) text.remove_prefix(1);
  return text;
}

// The state of one parse between arguments: the option waiting for its
// value and whether "--" has been seen.
class ArgumentReader {
 public:
  ArgumentReader(std::string_view program_name, bool colour)
      : program_name_(program_name), colour_(colour) {}

  // Takes the next argument after argv[0]; returns the exit when it ends the
  // parse.
  std::optional<CommandLineExit> read(std::string_view argument);
  // The checks after the last argument.
  ParseOutcome finish() &&;

 private:
  std::optional<CommandLineExit> read_long_switch(std::string_view argument);
  std::optional<CommandLineExit> read_short_switch(std::string_view argument);
  std::optional<CommandLineExit> add_value(OptionName name, std::string_view value);

  ParsedCommandLine::Option& option(OptionName name) {
    return name == OptionName::File ? parsed_.file : parsed_.host;
  }
  std::string usage_line(std::optional<std::string_view> suggestion = std::nullopt) const;
  CommandLineExit help() const;
  CommandLineExit version() const;
  CommandLineExit error(std::string text) const;
  CommandLineExit unexpected(std::string_view shown,
                             std::optional<std::string_view> suggestion = std::nullopt) const;

  std::string_view program_name_;
  bool colour_;
  ParsedCommandLine parsed_;
  std::optional<OptionName> pending_;
  bool trailing_ = false;
};

std::string_view display_form(OptionName name) {
  return name == OptionName::File ? FILE_DISPLAY : HOST_DISPLAY;
}

std::optional<CommandLineExit> ArgumentReader::read(std::string_view argument) {
  if (!trailing_ && argument == "--") {
    trailing_ = true;
    return std::nullopt;
  }
  // No positional arguments exist, so everything after "--" is extra.
  if (trailing_) return unexpected(to_utf8_lossy(argument));
  const bool is_switch = argument.size() >= 2 && argument.front() == '-';
  if (!is_switch) {
    if (!pending_) return unexpected(to_utf8_lossy(argument));
    const OptionName name = *std::exchange(pending_, std::nullopt);
    return add_value(name, argument);
  }
  // A switch is never taken as a value: the pending option goes without.
  pending_.reset();
  if (argument.starts_with("--")) return read_long_switch(argument);
  return read_short_switch(argument);
}

std::optional<CommandLineExit> ArgumentReader::read_long_switch(std::string_view argument) {
  const std::string_view rest = strip_leading(argument, '-');
  const std::size_t equals = rest.find('=');
  const std::string_view name = rest.substr(0, equals);
  std::optional<std::string_view> attached;
  if (equals != std::string_view::npos) attached = strip_leading(rest.substr(equals + 1), '=');

  if (name == FILE_LONG || name == HOST_LONG) {
    const OptionName option_name = name == FILE_LONG ? OptionName::File : OptionName::Host;
    ++option(option_name).appearances;
    if (!attached) {
      pending_ = option_name;
      return std::nullopt;
    }
    return add_value(option_name, *attached);
  }
  if (name == HELP_LONG) return help();
  if (name == VERSION_LONG) return version();
  // The name is shown and compared as text, which it must then be.
  if (!is_valid_utf8(name)) return error(invalid_utf8_message(colour_, usage_line()));
  return unexpected("--" + std::string(name), closest_candidate(name, SUGGESTION_CANDIDATES));
}

std::optional<CommandLineExit> ArgumentReader::read_short_switch(std::string_view argument) {
  // Every known short character ends the argument (a flag acts, an option
  // takes the rest), so only the first character is ever looked at.
  const Utf8Step first = decode_utf8_at(argument, 1);
  if (first.code_point == U'V') return version();
  if (first.code_point != U'f' && first.code_point != U'h') {
    std::string shown = "-";
    append_utf8(shown, first.code_point);
    return unexpected(shown);
  }
  const OptionName name = first.code_point == U'f' ? OptionName::File : OptionName::Host;
  ++option(name).appearances;
  const std::string_view rest = argument.substr(1 + first.length);
  if (rest.empty()) {
    pending_ = name;
    return std::nullopt;
  }
  return add_value(name, strip_leading(rest, '='));
}

std::optional<CommandLineExit> ArgumentReader::add_value(OptionName name, std::string_view value) {
  // The replay takes its texts as UTF-8, so a value that is not cannot be used.
  if (!is_valid_utf8(value)) return error(invalid_utf8_message(colour_, usage_line()));
  option(name).values.emplace_back(value);
  return std::nullopt;
}

ParseOutcome ArgumentReader::finish() && {
  if (pending_ && option(*pending_).values.empty()) {
    return error(missing_value_message(colour_, display_form(*pending_), usage_line()));
  }
  // file is checked before host, so it is named when both are faulty.
  for (const OptionName name : {OptionName::File, OptionName::Host}) {
    const ParsedCommandLine::Option& given = option(name);
    if (given.appearances == 0) continue;
    if (given.values.empty()) {
      return error(missing_value_message(colour_, display_form(name), usage_line()));
    }
    if (given.appearances > 1) {
      return error(repeated_option_message(colour_, display_form(name), usage_line()));
    }
  }
  return std::move(parsed_);
}

std::string ArgumentReader::usage_line(std::optional<std::string_view> suggestion) const {
  UsageSwitches shown;
  shown.file = parsed_.file.appearances > 0 || suggestion == FILE_LONG;
  shown.help = suggestion == HELP_LONG;
  shown.host = parsed_.host.appearances > 0 || suggestion == HOST_LONG;
  shown.version = suggestion == VERSION_LONG;
  return error_usage_line(program_name_, shown);
}

CommandLineExit ArgumentReader::help() const {
  return {CommandLineExit::Kind::Help, help_screen(program_name_), SUCCESS_EXIT_STATUS, colour_};
}

CommandLineExit ArgumentReader::version() const {
  return {CommandLineExit::Kind::Version, version_line(program_name_), SUCCESS_EXIT_STATUS,
          colour_};
}

CommandLineExit ArgumentReader::error(std::string text) const {
  return {CommandLineExit::Kind::Error, std::move(text), FAILURE_EXIT_STATUS, colour_};
}

CommandLineExit ArgumentReader::unexpected(std::string_view shown,
                                           std::optional<std::string_view> suggestion) const {
  return error(unexpected_argument_message(colour_, shown, suggestion, usage_line(suggestion)));
}

[[noreturn]] void end_process(const CommandLineExit& exit) {
  switch (exit.kind) {
    case CommandLineExit::Kind::Help:
      // A reader that has gone does not turn asking for help into a failure.
      static_cast<void>(write_all(STDOUT_FILENO, exit.text));
      break;
    case CommandLineExit::Kind::Version: {
      auto written = write_all(STDOUT_FILENO, exit.text);
      if (!written) {
        const std::string report =
            version_write_failure_message(exit.colour, written.error().display());
        static_cast<void>(write_all(STDERR_FILENO, report));
        ::_exit(FAILURE_EXIT_STATUS);
      }
      break;
    }
    case CommandLineExit::Kind::Error:
      // Standard error is where a failure would be reported: nothing is left.
      static_cast<void>(write_all(STDERR_FILENO, exit.text));
      break;
  }
  // Our output went straight to the descriptors, so nothing buffered is
  // lost; the runtime's threads end with the process.
  ::_exit(exit.status);
}

}  // namespace

std::optional<std::string_view> option_value(const ParsedCommandLine& parsed,
                                             std::string_view name) {
  const ParsedCommandLine::Option* given = nullptr;
  if (name == FILE_LONG) given = &parsed.file;
  if (name == HOST_LONG) given = &parsed.host;
  if (given == nullptr || given->values.empty()) return std::nullopt;
  return given->values.front();
}

ReplayOptions replay_options(const ParsedCommandLine& parsed) {
  return {option_value(parsed, FILE_LONG).value_or(DEFAULT_CAPTURE_FILE),
          option_value(parsed, HOST_LONG).value_or(DEFAULT_HOST)};
}

std::string_view program_name(std::span<const std::string_view> args) {
  if (args.empty()) return APPLICATION_NAME;
  std::string_view path = args.front();
  std::string_view last;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // Doubled and trailing slashes leave empty pieces, and "." names the
    // directory already named: neither is the program's name.
    if (piece.empty() || piece == ".") continue;
    last = piece;
  }
  if (last.empty() || last == ".." || !is_valid_utf8(last)) return APPLICATION_NAME;
  return last;
}

ParseOutcome parse_arguments(std::span<const std::string_view> args, bool stderr_is_terminal,
                             std::optional<std::string_view> term) {
  ArgumentReader reader(program_name(args), use_colour(stderr_is_terminal, term));
  for (const std::string_view argument : args.empty() ? args : args.subspan(1)) {
    if (auto exit = reader.read(argument)) return std::move(*exit);
  }
  return std::move(reader).finish();
}

ParsedCommandLine parse_command_line(int argc, char** argv) {
  std::vector<std::string_view> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  const char* term = std::getenv("TERM");
  ParseOutcome outcome =
      parse_arguments(args, ::isatty(STDERR_FILENO) == 1,
                      term == nullptr ? std::nullopt : std::optional<std::string_view>(term));
  if (auto* parsed = std::get_if<ParsedCommandLine>(&outcome)) return std::move(*parsed);
  end_process(std::get<CommandLineExit>(outcome));
}

}  // namespace qps
