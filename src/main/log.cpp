#include "main/log.hpp"

namespace qps {

LogLevel max_log_level() { return LogLevel::Off; }

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level)) return;
  // No sink is installed: a record that passes the filter ends here.
  static_cast<void>(target);
  static_cast<void>(message);
}

}  // namespace qps
