// Feeds arbitrary argument lists to the command-line parser and checks what
// every outcome promises. Input: one byte choosing whether standard error is
// a terminal and what TERM holds, then the arguments separated by NUL bytes
// (argv[0] first; nothing after the first byte means an empty argv).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "cli/command_line.hpp"

namespace {

const std::optional<std::string_view> TERMS[] = {std::nullopt, "dumb", "xterm-256color", "\xff"};

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void check_option(const qps::ParsedCommandLine& parsed, const qps::ParsedCommandLine::Option& given,
                  std::string_view name, std::string_view used, std::string_view fallback) {
  require(given.appearances <= 1 && given.appearances == given.values.size());
  for (const std::string& value : given.values) require(qps::is_valid_utf8(value));
  const auto value = qps::option_value(parsed, name);
  require(value.has_value() == (given.appearances == 1));
  require(used == value.value_or(fallback));
}

void check_parsed(const qps::ParsedCommandLine& parsed) {
  const qps::ReplayOptions options = qps::replay_options(parsed);
  check_option(parsed, parsed.file, "file", options.capture_path, qps::DEFAULT_CAPTURE_FILE);
  check_option(parsed, parsed.host, "host", options.destination, qps::DEFAULT_HOST);
}

void check_exit(const qps::CommandLineExit& exit, bool colour, bool input_has_escape) {
  const std::string_view text = exit.text;
  require(exit.colour == colour);
  require(text.ends_with('\n'));
  require(qps::is_valid_utf8(text));
  // Escapes can only come from us, unless an argument carried one itself.
  const bool has_escape = text.find('\x1b') != std::string_view::npos;
  if (exit.kind != qps::CommandLineExit::Kind::Error) {
    require(exit.status == 0);
    require(!has_escape || input_has_escape);
    return;
  }
  require(exit.status == 1);
  require(text.starts_with(colour ? "\x1b[1;31merror:" : "error:"));
  require(text.find("USAGE:\n    ") != std::string_view::npos);
  if (!colour) require(!has_escape || input_has_escape);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool terminal = (data[0] & 1u) != 0;
  const std::optional<std::string_view> term = TERMS[(data[0] >> 1) & 3u];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string_view> args;
  if (!input.empty()) {
    std::size_t start = 0;
    for (std::size_t nul = input.find('\0'); nul != std::string_view::npos;
         nul = input.find('\0', start)) {
      args.push_back(input.substr(start, nul - start));
      start = nul + 1;
    }
    args.push_back(input.substr(start));
  }

  const qps::ParseOutcome outcome = qps::parse_arguments(args, terminal, term);
  require(!outcome.valueless_by_exception());
  if (const auto* parsed = std::get_if<qps::ParsedCommandLine>(&outcome)) {
    check_parsed(*parsed);
  } else {
    const bool colour = terminal && term != "dumb";
    check_exit(std::get<qps::CommandLineExit>(outcome), colour,
               input.find('\x1b') != std::string_view::npos);
  }
  return 0;
}
