#pragma once

#include <chrono>
#include <cstdint>

#include "record/record_texts.hpp"

namespace qps::record {

// The line on standard error that shows, a few times a second, what was
// recorded so far and how fast, rewritten in place. Does nothing when
// disabled.
class RecordProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds UPDATE_INTERVAL{250};

  RecordProgress(bool enabled, Clock::time_point start);
  RecordProgress(const RecordProgress&) = delete;
  RecordProgress& operator=(const RecordProgress&) = delete;
  // Clears the line.
  ~RecordProgress();

  // When the line is next due; Clock::time_point::max() when disabled.
  Clock::time_point next_update() const;
  // Shows `figures` with the rate since the last update and the time since
  // the start.
  void show(Clock::time_point now, Progress figures);

 private:
  bool enabled_;
  Clock::time_point start_;
  Clock::time_point last_;
  std::uint64_t last_datagrams_ = 0;
  bool shown_ = false;
};

}  // namespace qps::record
