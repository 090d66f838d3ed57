/*
 * Builds the command line's texts as strings and writes nothing itself. Each refusal message ends
 * in error_message, which puts "error:" before a headline and the usage block and help hint after
 * it; the two complaints about a known option first pass through option_message. The write failure
 * text is put together apart from these, as it carries no usage block. Colour is a flag handed
 * down to append_painted, so the wording is the same with and without it.
 */
#include "cli/help_text.hpp"

#include <algorithm>

namespace qps {

namespace {

constexpr std::string_view RED = "\x1b[1;31m";
constexpr std::string_view YELLOW = "\x1b[33m";
constexpr std::string_view GREEN = "\x1b[32m";
constexpr std::string_view RESET = "\x1b[0m";

// Each painted piece carries its own reset, so colour cannot run on into the text appended next.
// Without colour only the text's bytes are added.
void append_painted(std::string& out, bool colour, std::string_view paint, std::string_view text) {
  if (colour) out += paint;
  out += text;
  if (colour) out += RESET;
}

// The name that heads the help screen and the version line. A program name
// with a space stands in for ours, its spaces made dashes so that the title
// stays one word.
std::string title_name(std::string_view program_name) {
  // A name without a space is not used at all: "send" still gives APPLICATION_NAME, while "my
  // tool" gives "my-tool".
  if (program_name.find(' ') == std::string_view::npos) return std::string(APPLICATION_NAME);
  std::string title(program_name);
  std::replace(title.begin(), title.end(), ' ', '-');
  return title;
}

// Nothing is put between "error:" and the headline, so a headline must bring its own leading
// space.
std::string error_message(bool colour, std::string_view headline, std::string_view usage_line) {
  std::string out;
  append_painted(out, colour, RED, "error:");
  out += headline;
  out += "\n\nUSAGE:\n    ";
  out += usage_line;
  out += "\n\nFor more information try ";
  append_painted(out, colour, GREEN, "--help");
  out += '\n';
  return out;
}

// The opening quote is added here and the closing one must start `complaint`, which keeps both
// quotes outside the paint.
std::string option_message(bool colour, std::string_view option_display, std::string_view complaint,
                           std::string_view usage_line) {
  std::string headline = " The argument '";
  append_painted(headline, colour, YELLOW, option_display);
  headline += complaint;
  return error_message(colour, headline, usage_line);
}

}  // namespace

std::string error_usage_line(std::string_view program_name, const UsageSwitches& shown) {
  std::string line(program_name);
  // Switches come out in this fixed order, whatever order they were typed in: file and version set
  // give "prog --file <FILE> --version".
  if (!shown.file && !shown.help && !shown.host && !shown.version) return line + " [OPTIONS]";
  if (shown.file) (line += ' ') += FILE_DISPLAY;
  if (shown.help) line += " --help";
  if (shown.host) (line += ' ') += HOST_DISPLAY;
  if (shown.version) line += " --version";
  return line;
}

std::string help_screen(std::string_view program_name) {
  std::string out = title_name(program_name);
  out += " \n\nUSAGE:\n    ";
  // The usage line keeps the name as given, spaces included, though the title above may have had
  // them turned into dashes.
  out += program_name;
  out +=
      " [OPTIONS]\n"
      "\n"
      "FLAGS:\n"
      "        --help       Prints help information\n"
      "    -V, --version    Prints version information\n"
      "\n"
      "OPTIONS:\n"
      "    -f, --file <FILE>    Packet file to read\n"
      "    -h, --host <HOST>    Host and port to send traffic to\n";
  return out;
}

std::string version_line(std::string_view program_name) {
  // The version text is empty, so the line is the name and a space.
  return title_name(program_name) + " \n";
}

std::string unexpected_argument_message(bool colour, std::string_view argument,
                                        std::optional<std::string_view> suggestion,
                                        std::string_view usage_line) {
  std::string headline = " Found argument '";
  append_painted(headline, colour, YELLOW, argument);
  headline += "' which wasn't expected, or isn't valid in this context";
  if (suggestion) {
    headline += "\n\tDid you mean ";
    // The dashes and the name are painted separately, so coloured output holds two escape runs
    // here, not one.
    append_painted(headline, colour, GREEN, "--");
    append_painted(headline, colour, GREEN, *suggestion);
    headline += "?";
  }
  return error_message(colour, headline, usage_line);
}

std::string missing_value_message(bool colour, std::string_view option_display,
                                  std::string_view usage_line) {
  return option_message(colour, option_display, "' requires a value but none was supplied",
                        usage_line);
}

std::string repeated_option_message(bool colour, std::string_view option_display,
                                    std::string_view usage_line) {
  return option_message(colour, option_display,
                        "' was provided more than once, but cannot be used multiple times",
                        usage_line);
}

std::string invalid_utf8_message(bool colour, std::string_view usage_line) {
  return error_message(colour, " Invalid UTF-8 was detected in one or more arguments", usage_line);
}

std::string version_write_failure_message(bool colour, std::string_view failure) {
  std::string out;
  append_painted(out, colour, RED, "error:");
  out += ' ';
  out += failure;
  out += '\n';
  return out;
}

}  // namespace qps
