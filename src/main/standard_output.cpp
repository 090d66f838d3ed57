/*
 * Joins the line and its line end in one buffer, so that a single write_all call carries both, and
 * ends in fatal_error if it fails.
 */
#include "main/standard_output.hpp"

#include <unistd.h>

#include <string>

#include "base/write_all.hpp"
#include "main/fatal_error.hpp"

namespace qps {

void print_line(std::string_view line) {
  std::string buffered;
  buffered.reserve(line.size() + 1);
  buffered.append(line);
  buffered += '\n';
  auto written = write_all(STDOUT_FILENO, buffered);
  if (!written) QPS_FATAL("failed printing to stdout: " + written.error().display());
}

}  // namespace qps
