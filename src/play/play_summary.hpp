#pragma once

// What a show is asked to play and how it went: the command line fills the
// one, the run the other, the texts tell both.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input/left_out.hpp"
#include "net/ports.hpp"
#include "play/destination_map.hpp"
#include "play/lateness.hpp"
#include "play/pass_input.hpp"
#include "play/play_error.hpp"

namespace qps::play {

// Where the player sends unless told: the tool's default destination.
inline constexpr std::string_view DEFAULT_DESTINATION = "127.0.0.1:9763";
static_assert(names_port(DEFAULT_DESTINATION, ANIMATION_HOST_PORT));
// The pause between passes unless told: the tool's.
inline constexpr std::chrono::milliseconds DEFAULT_PASS_GAP{500};
// What -d takes for "each datagram to its captured address and port", as
// --keep-destinations, for a configuration that always gives -d.
inline constexpr std::string_view CAPTURED_DESTINATIONS = "*";

// Where each datagram goes.
enum class DestinationMode {
  Fixed,         // -d HOST:PORT: every datagram there
  CapturedPort,  // -d HOST: to its captured destination port on HOST
  Captured,      // --keep-destinations: to its captured address and port
};

// What to play, as the command line gave it.
struct PlayRequest {
  std::string input;                             // the capture's path
  std::string filter;                            // libpcap syntax; empty: every datagram
  std::string destination{DEFAULT_DESTINATION};  // "HOST:PORT", "HOST" or "*"
  DestinationMode mode = DestinationMode::Fixed;
  std::vector<MapRule> maps;          // --map, in order; the first that matches counts
  bool keep_source_ports = false;     // from each datagram's captured source port
  std::optional<std::string> source;  // "[ADDR:]PORT"
  double speed = 1.0;                 // times as fast as captured
  bool top_speed = false;             // as fast as the socket takes them
  std::uint64_t passes = 1;           // 0: for ever
  std::chrono::milliseconds pass_gap = DEFAULT_PASS_GAP;
  std::optional<int> ttl;                // hops
  std::optional<std::string> interface;  // a group's outgoing interface
  bool broadcast = false;                // may send to a broadcast address
  CapturePart part;                      // --from and --to
  // --at: the wall-clock time (CLOCK_REALTIME, nanoseconds) the first
  // datagram is due at, and how it was given.
  std::optional<std::int64_t> at_ns;
  std::string at_text;
  std::optional<std::string> wait_for;  // "[ADDR:]PORT" where a datagram starts the show
  bool show_progress = false;           // a line on standard error
};

// What one destination got, for a show of several.
struct DestinationSummary {
  std::string address;
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t failed = 0;
};

struct PlaySummary {
  std::uint64_t datagrams = 0;  // taken by the system
  std::uint64_t bytes = 0;      // their payloads' bytes
  std::uint64_t passes = 0;     // played to their end
  bool cut_short = false;       // a signal ended a pass begun
  std::uint64_t send_failures = 0;
  std::string last_failure;  // the last failure's text, if any
  std::uint64_t shifts = 0;  // times a stall moved the rest of a pass
  bool top_speed = false;    // no schedule, so no lateness
  Lateness lateness;
  std::chrono::nanoseconds elapsed{0};  // from the first pass's start to the end
  // Sent to each destination, when there were several, most first.
  std::vector<DestinationSummary> destinations;
  // What the capture held that could not be played: datagrams malformed,
  // cut by the snap length, missing fragments, or too large to send.
  input::LeftOutCounts left_out;
  std::string input_name;  // the capture as messages name it
  bool cut_off = false;    // it ended inside its last record
  // With --at: when the first datagram was due and when it went, on the
  // wall clock (nanoseconds since the epoch).
  std::optional<std::int64_t> at_ns;
  std::optional<std::int64_t> started_ns;
};

// How a show ended: what it played, if it began, and why it stopped early.
struct PlayOutcome {
  // None when it failed before anything was sent.
  std::optional<PlaySummary> summary;
  std::optional<PlayError> error;
  std::uint64_t failed_pass = 0;  // the pass the error came in
};

}  // namespace qps::play
