/*
 * Decides whether error lines get colour, and paints them. The decision takes its inputs as
 * arguments, and use_colour_here() fills them in from the process. painted_error() paints
 * regardless, so the caller has to ask first.
 */
#include "kit/terminal_colour.hpp"

#include <unistd.h>

#include <cstdlib>

namespace qps::kit {

namespace {

constexpr std::string_view RED = "\x1b[1;31m";
constexpr std::string_view RESET = "\x1b[0m";

std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // A view of the environment's own memory, good only until the variable is changed.
  return std::string_view(value);
}

}  // namespace

bool use_colour(bool stderr_is_terminal, std::optional<std::string_view> term,
                std::optional<std::string_view> no_color) {
  // An unset `term` is unequal to "dumb" and so allows colour.
  return stderr_is_terminal && term != "dumb" && (!no_color || no_color->empty());
}

bool use_colour_here() {
  return use_colour(::isatty(STDERR_FILENO) == 1, environment("TERM"), environment("NO_COLOR"));
}

std::string painted_error(std::string_view line, std::string_view program) {
  const std::string label = std::string(program) + ":";
  std::string out;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = line.find('\n', at);
    // Takes the line end along with its line; a last line without one runs to the end of the text.
    end = end == std::string_view::npos ? line.size() : end + 1;
    std::string_view one = line.substr(at, end - at);
    if (one.starts_with(label)) {
      out += RED;
      out += label;
      out += RESET;
      one.remove_prefix(label.size());
    }
    out += one;
    at = end;
  }
  return out;
}

}  // namespace qps::kit
