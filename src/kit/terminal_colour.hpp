#pragma once

// Colour on the companions' error lines, decided as the tool decides it
// (standard error is a terminal, and TERM is not "dumb"), and switched off
// by NO_COLOR set to anything but nothing, as https://no-color.org asks.

#include <optional>
#include <string>
#include <string_view>

namespace qps::kit {

bool use_colour(bool stderr_is_terminal, std::optional<std::string_view> term,
                std::optional<std::string_view> no_color);
// The same, from this process's standard error and environment.
bool use_colour_here();

// `line`, whole lines that each start "PROGRAM: ", with every "PROGRAM:"
// at a line's start painted bold red, as the tool paints "error:".
std::string painted_error(std::string_view line, std::string_view program);

}  // namespace qps::kit
