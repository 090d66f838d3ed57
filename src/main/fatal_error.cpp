/*
 * Builds the report of an unrecoverable failure and writes it to standard error; fatal_error then
 * throws FatalUnwind to unwind to main. The report gives the thread, the place and the message,
 * then a backtrace if the environment asks for one, then the closing note.
 */
#include "main/fatal_error.hpp"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/write_all.hpp"

namespace qps {

namespace {

constexpr std::string_view BACKTRACE_SETTING = "QUARLO_BACKTRACE";

bool backtrace_wanted() {
  const char* value = std::getenv(BACKTRACE_SETTING.data());
  // Unset, empty and "0" mean no backtrace; other values, even "false", mean yes.
  return value != nullptr && std::string_view(value) != "0" && *value != '\0';
}

// On Linux the main thread's id equals the process id.
std::string_view thread_name() {
  return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)) ? "main" : "<unnamed>";
}

}  // namespace

void write_fatal_report(const char* file, int line, std::string_view message) {
  std::string report = "thread '";
  report += thread_name();
  report += "' failed at ";
  report += file;
  report += ':';
  report += std::to_string(line);
  report += ":\n";
  report += message;
  report += '\n';
  if (backtrace_wanted()) {
    report += "stack backtrace:\n";
    static_cast<void>(write_all(STDERR_FILENO, report));
    // backtrace_symbols_fd writes straight to the descriptor, so the text before it goes out first
    // and is cleared, or it would appear twice.
    report.clear();
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  }
  // The closing line stays with the backtrace too: it ends every report.
  report += "note: run with `";
  report += BACKTRACE_SETTING;
  report += "=1` environment variable to display a backtrace\n";
  static_cast<void>(write_all(STDERR_FILENO, report));
}

void fatal_error(const char* file, int line, std::string_view message) {
  write_fatal_report(file, line, message);
  throw FatalUnwind{};
}

}  // namespace qps
