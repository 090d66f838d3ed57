#pragma once

#include <string_view>

namespace qps {

// Severity of a log record, quietest first.
enum class LogLevel { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The process-wide level filter. It stays Off: nothing in the program
// raises it, so no record passes.
LogLevel max_log_level();

// True when a record at `level` would pass the filter.
inline bool log_enabled(LogLevel level) {
  return static_cast<int>(level) <= static_cast<int>(max_log_level());
}

// Hands a record that passed the filter to the sink. No sink is ever
// installed, so the record is dropped.
void log_record(LogLevel level, std::string_view target, std::string_view message);

inline constexpr std::string_view LOG_TARGET = "quarlo_packet_send";

}  // namespace qps

// Tests the level first, so a filtered record's message is never built.
#define QPS_LOG(level, ...)                                         \
  do {                                                              \
    if (::qps::log_enabled(level)) {                                \
      ::qps::log_record((level), ::qps::LOG_TARGET, (__VA_ARGS__)); \
    }                                                               \
  } while (false)
