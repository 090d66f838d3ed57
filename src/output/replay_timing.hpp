#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/timestamp.hpp"

namespace qps::output {

// A length of time, in whole seconds and nanoseconds: longer than 64 bits
// of nanoseconds hold, as times set far off by a pcapng time offset are.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below a second
  bool operator==(const Duration&) const = default;
};

// The capture times of the datagrams a replay will send, for saying how
// fast a pass plays against the time they were recorded over. Times may come
// in any order: a merged capture can step back.
class RecordedSpan {
 public:
  // A time in `precision`; a fraction of a second or more (a damaged
  // classic record's) counts as the later time it adds up to.
  void add(const Timestamp& time, Precision precision);
  // A time in nanoseconds since the epoch.
  void add(std::int64_t time_ns) {
    constexpr std::int64_t BILLION = 1'000'000'000;
    std::int64_t seconds = time_ns / BILLION;
    std::int64_t nanoseconds = time_ns % BILLION;
    if (nanoseconds < 0) {
      --seconds;
      nanoseconds += BILLION;
    }
    add_normal(Timestamp{seconds, static_cast<std::uint32_t>(nanoseconds)});
  }
  // A datagram without a time of its own (a pcapng simple packet block's):
  // it counts in the pass, not in the span.
  void add_untimed() { ++datagrams_; }
  std::uint64_t datagrams() const { return datagrams_; }
  std::uint64_t timed() const { return timed_; }
  // From the earliest time to the latest; 0 for fewer than two times.
  Duration span() const;
  // The same in nanoseconds, the largest 64 bits hold if it is longer.
  std::uint64_t span_ns() const;

 private:
  // `time` with nanoseconds below a second.
  void add_normal(const Timestamp& time) {
    if (timed_ == 0 || time < earliest_) earliest_ = time;
    if (timed_ == 0 || time > latest_) latest_ = time;
    ++timed_;
    ++datagrams_;
  }

  std::uint64_t datagrams_ = 0;
  std::uint64_t timed_ = 0;
  Timestamp earliest_;  // in nanoseconds
  Timestamp latest_;
};

// "recorded over 2.40 s; one replay pass takes 1.22 s: 1.97× as fast as
// recorded", without a line end; empty for fewer than two datagrams, whose
// recording has no length; the pass alone for fewer than two times.
std::string replay_timing_text(const RecordedSpan& recorded);

// That text as a line of its own after a summary or the result of --check,
// `subject` first; empty for fewer than two datagrams.
std::string timing_line(std::string_view subject, const RecordedSpan& recorded);

}  // namespace qps::output
