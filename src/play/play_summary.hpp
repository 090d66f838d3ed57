#pragma once

// What a show is asked to play and how it went: the command line fills the
// one, the run the other, the texts tell both.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/ports.hpp"
#include "play/lateness.hpp"

namespace qps::play {

// Where the player sends unless told: the tool's default destination.
inline constexpr std::string_view DEFAULT_DESTINATION = "127.0.0.1:9763";
static_assert(names_port(DEFAULT_DESTINATION, ANIMATION_HOST_PORT));
// The pause between passes unless told: the tool's.
inline constexpr std::chrono::milliseconds DEFAULT_PASS_GAP{500};

// What to play, as the command line gave it.
struct PlayRequest {
  std::string input;                             // the capture's path
  std::string filter;                            // libpcap syntax; empty: every datagram
  std::string destination{DEFAULT_DESTINATION};  // "HOST:PORT"
  std::optional<std::string> source;             // "[ADDR:]PORT"
  double speed = 1.0;                            // times as fast as captured
  bool top_speed = false;                        // as fast as the socket takes them
  std::uint64_t passes = 1;                      // 0: for ever
  std::chrono::milliseconds pass_gap = DEFAULT_PASS_GAP;
  std::optional<int> ttl;                // hops
  std::optional<std::string> interface;  // a group's outgoing interface
  bool broadcast = false;                // may send to a broadcast address
  bool show_progress = false;            // a line on standard error
};

struct PlaySummary {
  std::uint64_t datagrams = 0;  // sent, refused ones included
  std::uint64_t bytes = 0;      // their payloads' bytes
  std::uint64_t passes = 0;     // played to their end
  std::uint64_t send_failures = 0;
  std::string last_failure;  // the last failure's text, if any
  std::uint64_t shifts = 0;  // times a stall moved the rest of a pass
  bool top_speed = false;    // no schedule, so no lateness
  Lateness lateness;
  std::chrono::nanoseconds elapsed{0};  // from the first pass's start to the end
};

}  // namespace qps::play
