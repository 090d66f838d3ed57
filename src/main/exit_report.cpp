/*
 * Writes one error as a line on standard error, ignoring whether the write succeeded.
 */
#include "main/exit_report.hpp"

#include <unistd.h>

#include <string>

#include "base/write_all.hpp"

namespace qps {

void write_exit_report(const ReplayError& error) {
  const std::string report = "Error: " + error.display() + "\n";
  static_cast<void>(write_all(STDERR_FILENO, report));
}

}  // namespace qps
