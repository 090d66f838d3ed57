#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qps::kit {

// The line on standard error where a companion shows how far it got,
// rewritten in place a few times a second and cleared at the end, so that
// the summary follows on a clean line. Does nothing when disabled.
class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  // How often, at most, the line is rewritten.
  static constexpr std::chrono::milliseconds UPDATE_INTERVAL{250};

  // The first update is due an interval after `start`.
  explicit ProgressLine(bool enabled, Clock::time_point start = Clock::now());
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Clears the line if it was shown.
  ~ProgressLine();

  bool enabled() const { return enabled_; }
  // An interval after the start or the last update; Clock::time_point::max()
  // when disabled.
  Clock::time_point next_update() const;
  // The start, or the time of the last update.
  Clock::time_point last_update() const { return last_; }
  // Shows `line` ("\r" and the text, without a line end) as of `now`.
  void show(Clock::time_point now, std::string_view line);

  // For a loop too busy to read the clock every round: shows the line that
  // `text()` builds when it is due, reading the clock every few calls only.
  template <typename Text>
  void update(const Text& text) {
    if (!enabled_ || ++calls_ % CALLS_PER_CLOCK_LOOK != 0) return;
    const Clock::time_point now = Clock::now();
    if (now >= next_update()) show(now, text());
  }

 private:
  static constexpr std::uint32_t CALLS_PER_CLOCK_LOOK = 64;

  bool enabled_;
  bool shown_ = false;
  std::uint32_t calls_ = 0;
  Clock::time_point last_;
};

}  // namespace qps::kit
