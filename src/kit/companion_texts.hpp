#pragma once

// The texts every companion shows alike, built from literals here and
// framed by the program's name, so that they read the same in each.
// Builders return whole lines, line ends included.

#include <cstdint>
#include <string>
#include <string_view>

namespace qps::kit {

// "PROGRAM VERSION", the version being the project's.
std::string version_line(std::string_view program);

// A refused command line: the complaint, then where to find help.
std::string usage_error_text(std::string_view program, std::string_view complaint);

// "PROGRAM: " and an error's display text.
std::string failure_line(std::string_view program, std::string_view display);

// "1 datagram", "2 datagrams": `count` and the word that goes with it.
std::string count_of(std::uint64_t count, std::string_view one, std::string_view many);

// Clears a progress line ("\r" and its text, no line end) again.
inline constexpr std::string_view PROGRESS_CLEAR = "\r\x1b[K";

}  // namespace qps::kit
