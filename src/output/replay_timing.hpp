#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qps::output {

// The capture times of the datagrams a replay will send, for saying how
// fast a pass plays against the time they were recorded over. Times may come
// in any order: a merged capture can step back.
class RecordedSpan {
 public:
  void add(std::int64_t time_ns) {
    if (timed_ == 0 || time_ns < earliest_ns_) earliest_ns_ = time_ns;
    if (timed_ == 0 || time_ns > latest_ns_) latest_ns_ = time_ns;
    ++timed_;
    ++datagrams_;
  }
  // A datagram without a time of its own (a pcapng simple packet block's):
  // it counts in the pass, not in the span.
  void add_untimed() { ++datagrams_; }
  std::uint64_t datagrams() const { return datagrams_; }
  std::uint64_t timed() const { return timed_; }
  // From the earliest time to the latest; 0 for fewer than two times.
  std::uint64_t span_ns() const {
    return static_cast<std::uint64_t>(latest_ns_) - static_cast<std::uint64_t>(earliest_ns_);
  }

 private:
  std::uint64_t datagrams_ = 0;
  std::uint64_t timed_ = 0;
  std::int64_t earliest_ns_ = 0;
  std::int64_t latest_ns_ = 0;
};

// "recorded over 2.40 s; one replay pass takes 1.22 s: 1.97× as fast as
// recorded", without a line end; empty for fewer than two datagrams, whose
// recording has no length; the pass alone for fewer than two times.
std::string replay_timing_text(const RecordedSpan& recorded);

// That text as a line of its own after a summary or the result of --check,
// `subject` first; empty for fewer than two datagrams.
std::string timing_line(std::string_view subject, const RecordedSpan& recorded);

}  // namespace qps::output
