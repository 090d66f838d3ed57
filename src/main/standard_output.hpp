#pragma once

#include <string_view>

namespace qps {

// Writes `line` and a line end to standard output straight away, in one
// write and without a buffer of ours, so a reader that has gone is noticed
// at this line. A failed write is fatal: "failed printing to stdout: " and
// the error.
void print_line(std::string_view line);

}  // namespace qps
