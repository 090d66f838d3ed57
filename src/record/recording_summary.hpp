#pragma once

// What a recording is asked to do and what it did: the command line fills
// the one, the run the other, the texts tell both.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "output/replay_timing.hpp"

namespace qps::record {

// What to record, as the command line gave it.
struct RecorderRequest {
  std::string output;                                // a file that must not exist yet, or "-"
  std::vector<std::string> listens;                  // "[ADDR:]PORT", one or more
  std::optional<std::string> forward;                // "HOST:PORT", or "HOST" alone
  std::optional<std::uint64_t> count;                // stop once this many are recorded
  std::optional<std::chrono::nanoseconds> duration;  // stop after this long
  std::optional<int> receive_buffer;                 // bytes to ask of the socket
  std::optional<std::string> interface;              // where a group is joined
  bool show_progress = false;                        // a line on standard error
  // Told where it listens ("0.0.0.0:9763"), in the order of `listens`,
  // once it listens and the output is open, before the first datagram.
  std::function<void(const std::vector<std::string>& listening)> started;
};

// What one of several listens recorded.
struct ListenCount {
  std::string address;  // where it listened, as the first line says
  std::uint64_t recorded = 0;
  std::uint64_t bytes = 0;
  std::uint64_t kernel_drops = 0;
};

struct RecordingSummary {
  std::uint64_t recorded = 0;      // datagrams written to the output
  std::uint64_t bytes = 0;         // their payloads' bytes
  std::uint64_t too_large = 0;     // left out: more than the replay sends
  std::uint64_t own_forwards = 0;  // left out: its own forwards, come back
  std::uint64_t kernel_drops = 0;  // never received: the receive buffer was full
  bool forwarding = false;
  std::uint64_t forwards_failed = 0;
  std::string last_forward_failure;  // the last failure's text, if any
  output::RecordedSpan recorded_at;  // the kernel times of those recorded
  // Per listen, in the order given, when there were several; else empty.
  std::vector<ListenCount> listens;
};

}  // namespace qps::record
