#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qps {

// Every text the command line prints is built here, from literals, so that it
// can be checked byte by byte in one place. Builders return the complete
// bytes to write, final line end included.

// Our name in the help screen's first line and the version line, and the
// program name when none can be taken from argv[0].
inline constexpr std::string_view APPLICATION_NAME = "quarlo-packet-send";

// The switches an error's usage line lists after the program name. With none
// set, the line is the help screen's one, ending in " [OPTIONS]".
struct UsageSwitches {
  bool file = false;
  bool help = false;
  bool host = false;
  bool version = false;
};

// The usage line of an error message (without the "USAGE:" heading).
std::string error_usage_line(std::string_view program_name, const UsageSwitches& shown);

// The help screen for `--help`: twelve lines; `program_name` appears in the
// usage line. Never coloured.
std::string help_screen(std::string_view program_name);

// The version line for `-V`/`--version`. Never coloured.
std::string version_line(std::string_view program_name);

// The display form of an option in error messages: "--file <FILE>".
inline constexpr std::string_view FILE_DISPLAY = "--file <FILE>";
inline constexpr std::string_view HOST_DISPLAY = "--host <HOST>";

// The error messages of a refused command line. `colour` wraps the marked
// pieces in terminal escapes; `usage_line` comes from error_usage_line.
// `argument` must be valid UTF-8; `suggestion` is a long name without "--".
std::string unexpected_argument_message(bool colour, std::string_view argument,
                                        std::optional<std::string_view> suggestion,
                                        std::string_view usage_line);
std::string missing_value_message(bool colour, std::string_view option_display,
                                  std::string_view usage_line);
std::string repeated_option_message(bool colour, std::string_view option_display,
                                    std::string_view usage_line);
std::string invalid_utf8_message(bool colour, std::string_view usage_line);

// What standard error gets when the version line cannot be written:
// `failure` is the write error's display text.
std::string version_write_failure_message(bool colour, std::string_view failure);

}  // namespace qps
