/*
 * Writes the line to standard error and notes the time, from which next_update() tells when the
 * next one is due. show() does not hold back early calls itself; its callers do.
 */
#include "kit/progress_line.hpp"

#include <unistd.h>

#include "base/write_all.hpp"
#include "kit/companion_texts.hpp"

namespace qps::kit {

ProgressLine::ProgressLine(bool enabled, Clock::time_point start)
    : enabled_(enabled), last_(start) {}

ProgressLine::~ProgressLine() {
  // A lost progress line is no failure.
  if (shown_) (void)write_all(STDERR_FILENO, PROGRESS_CLEAR);
}

ProgressLine::Clock::time_point ProgressLine::next_update() const {
  return enabled_ ? last_ + UPDATE_INTERVAL : Clock::time_point::max();
}

void ProgressLine::show(Clock::time_point now, std::string_view line) {
  if (!enabled_) return;
  last_ = now;
  // Tells the destructor that there is a line to clear.
  shown_ = true;
  (void)write_all(STDERR_FILENO, line);
}

}  // namespace qps::kit
