#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "play/play_summary.hpp"

namespace qps::play {

// Every text quarlo-capture-play shows is built here, from literals, so
// that it can be checked in one place. Builders return whole lines, line
// ends included.

inline constexpr std::string_view PROGRAM_NAME = "quarlo-capture-play";

std::string help_screen();

// The subjects and causes of errors built elsewhere.
std::string destination_subject(std::string_view address);
std::string source_subject(std::string_view address);
std::string interface_subject(std::string_view name);
inline constexpr std::string_view PORT_ZERO_CAUSE = "port 0 is no port to send to";
inline constexpr std::string_view BROADCAST_CAUSE =
    "a broadcast address; give --broadcast to send to it";
inline constexpr std::string_view INTERFACE_UNICAST_CAUSE =
    "not a multicast group; --interface names the interface a group is sent out of";
inline constexpr std::string_view SOURCE_FAMILY_CAUSE =
    "no address of the destination's family (IPv4 or IPv6) to send from";
inline constexpr std::string_view EMPTY_CAUSE = "holds no UDP datagram to play";
inline constexpr std::string_view EMPTY_FILTERED_CAUSE =
    "holds no UDP datagram that the filter selects";

// The end-of-run summary: what was sent, in how many passes, what failed,
// how often a stall moved the schedule; then how late the datagrams went
// against the schedule, or how fast at top speed.
std::string summary_text(const PlaySummary& summary);

// What the progress line shows; a terminal has it rewritten in place.
struct Progress {
  std::uint64_t pass = 0;
  std::uint64_t passes = 0;  // 0: for ever
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t shifts = 0;
  std::uint64_t send_failures = 0;
};
// "\r" and the line, without its end; kit::PROGRESS_CLEAR clears it again.
std::string progress_text(const Progress& progress);

}  // namespace qps::play
