#pragma once

// A show, from the capture to the socket:
//
//   PassInput         the companion's stages, anew for every pass: the
//                     datagrams the filter selects, with their capture times
//   CaptureTimeline   each datagram's offset into the pass: its gaps, none
//                     backwards
//   due_time          when it is due on CLOCK_MONOTONIC, from the pass's
//                     anchor, at the asked speed; schedule_shift after a stall
//   DatagramSender    the datagrams due at once, in one sendmmsg
//   Lateness          how late each went against its due time
//
// play_show() runs them on one thread, sleeping to each due time with
// clock_nanosleep on an absolute deadline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/ports.hpp"
#include "play/lateness.hpp"
#include "play/play_error.hpp"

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

// Plays the capture as `request` says until its passes are done or a signal
// (SIGINT, SIGTERM, SIGHUP) asks to stop; both are success. Fails with the
// first error that prevents playing: the capture cannot be read or holds no
// datagram to play, the filter, source or destination cannot be used.
// Failed and refused sends are counted, never fatal.
Result<PlaySummary, PlayError> play_show(const PlayRequest& request);

}  // namespace qps::play
