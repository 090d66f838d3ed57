#pragma once

// Text from outside (a file name, an address, an option's value) as a
// one-line message shows it.

#include <string>
#include <string_view>

namespace qps {

// A file name or address as errors show it: as it is, or in quotes with its
// control characters escaped ("'a\nb'"), so that the error stays one line.
std::string shown_name(std::string_view text);

// A value a message refuses, in quotes ("'x'"); escaped as by shown_name.
std::string quoted_value(std::string_view text);

}  // namespace qps
