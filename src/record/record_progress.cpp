/*
 * Writes the progress line to standard error and clears it when destroyed, if it was ever shown.
 * Each update stores its time and count, from which the next one gets its rate.
 */
#include "record/record_progress.hpp"

#include <unistd.h>

#include "base/write_all.hpp"
#include "kit/companion_texts.hpp"

namespace qps::record {

RecordProgress::RecordProgress(bool enabled, Clock::time_point start)
    : enabled_(enabled), start_(start), last_(start) {}

RecordProgress::~RecordProgress() {
  // The summary follows on a clean line; a lost progress line is no failure.
  if (shown_) (void)write_all(STDERR_FILENO, kit::PROGRESS_CLEAR);
}

RecordProgress::Clock::time_point RecordProgress::next_update() const {
  return enabled_ ? last_ + UPDATE_INTERVAL : Clock::time_point::max();
}

void RecordProgress::show(Clock::time_point now, Progress figures) {
  const auto interval = std::chrono::duration_cast<std::chrono::microseconds>(now - last_);
  // Guards the division when no whole microsecond has passed. Otherwise 50 more datagrams in
  // 250'000 microseconds give 50 * 1'000'000 / 250'000 = 200 a second.
  if (interval.count() > 0) {
    figures.per_second = (figures.datagrams - last_datagrams_) * 1'000'000 /
                         static_cast<std::uint64_t>(interval.count());
  }
  figures.elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
  last_ = now;
  last_datagrams_ = figures.datagrams;
  shown_ = true;
  (void)write_all(STDERR_FILENO, progress_text(figures));
}

}  // namespace qps::record
