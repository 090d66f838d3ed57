#pragma once

#include <chrono>
#include <cstdint>

namespace qps::prepare {

// A line on standard error that shows how much of the input was read,
// rewritten in place a few times a second. Does nothing when disabled.
class ProgressLine {
 public:
  // `total`: the input's size in bytes, 0 when unknown.
  ProgressLine(bool enabled, std::uint64_t total);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Clears the line.
  ~ProgressLine();

  // Cheap enough for every record: looks at the clock every few calls.
  void update(std::uint64_t bytes_read) {
    if (enabled_ && ++calls_ % CALLS_PER_CLOCK_LOOK == 0) show(bytes_read);
  }

 private:
  static constexpr std::uint32_t CALLS_PER_CLOCK_LOOK = 64;
  void show(std::uint64_t bytes_read);

  bool enabled_;
  std::uint64_t total_;
  std::uint32_t calls_ = 0;
  bool shown_ = false;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace qps::prepare
