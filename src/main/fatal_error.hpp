#pragma once

#include <string_view>

namespace qps {

// Thrown by fatal_error after the report is written, so that every owner on
// the way to main releases what it holds. Caught only in main.
struct FatalUnwind {};

// Writes the fatal report for an unrecoverable failure at `file`:`line` to
// standard error, then unwinds to main, which ends the process with
// FATAL_EXIT_STATUS. Never returns.
[[noreturn]] void fatal_error(const char* file, int line, std::string_view message);

// Writes the fatal report only; for main, before anything can unwind.
void write_fatal_report(const char* file, int line, std::string_view message);

}  // namespace qps

#define QPS_FATAL(message) ::qps::fatal_error(__FILE__, __LINE__, (message))
