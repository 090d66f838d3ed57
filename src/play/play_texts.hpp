#pragma once

#include <cstdint>
#include <optional>
#include <span>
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
std::string wait_subject(std::string_view address);
inline constexpr std::string_view PORT_ZERO_CAUSE = "port 0 is no port to send to";
inline constexpr std::string_view BROADCAST_CAUSE =
    "a broadcast address; give --broadcast to send to it";
inline constexpr std::string_view INTERFACE_UNICAST_CAUSE =
    "not a multicast group; --interface names the interface a group is sent out of";
inline constexpr std::string_view NO_GROUP_CAUSE =
    "sends to no multicast group; --interface names the interface groups are sent out of";
inline constexpr std::string_view LINK_SCOPE_GROUP_CAUSE =
    "a group of one link's scope; give --interface to name the link";
inline constexpr std::string_view TTL_ZERO_CAUSE =
    "--ttl 0 keeps datagrams on this machine, which only a multicast group allows; give 1 or more";
inline constexpr std::string_view EMPTY_CAUSE = "holds no UDP datagram to play";
inline constexpr std::string_view EMPTY_FILTERED_CAUSE =
    "holds no UDP datagram that the filter selects";
// "no address of the family of [::1]:9 (IPv4 or IPv6) to send from".
std::string source_family_cause(std::string_view destination);
// A source port below 1024 the system refused: its text `os_text`, and why.
std::string privileged_port_cause(std::string_view os_text);
// No datagram of the capture lies in the part asked for: past the last
// one's offset `last`, or between --from and --to.
std::string part_empty_cause(const CapturePart& part, Nanoseconds last);
// Datagrams captured going to port 0, or to 0.0.0.0 or ::, counted.
std::string unsendable_cause(std::uint64_t port_zero, std::uint64_t unspecified);
// More destinations, or more source ports, than one show sends to or from.
std::string too_many_cause(std::string_view what, std::size_t most);
// --at TIME, `ago` ago.
std::string past_cause(std::string_view at_text, Nanoseconds ago);
// An error that came in pass `pass` after the show had begun.
std::string pass_error_text(std::uint64_t pass, std::string_view error);

// The first line: what it plays, to where (five destinations at most, the
// rest counted), from where, and when it starts.
struct Start {
  std::string input_name;
  std::span<const std::string> destinations;
  std::optional<std::string> source;
  bool keep_source_ports = false;
  std::optional<std::int64_t> at_ns;
  std::optional<std::string> wait_for;
};
std::string started_text(const Start& start);

// The end-of-run summary: what was sent, in how many passes, what failed,
// how often a stall moved the schedule, and to each destination of several;
// what the capture held that could not be played; the start against --at;
// then how late the datagrams went against the schedule, or how fast at
// top speed.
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
// "\r" and how long until the show starts.
std::string countdown_text(Nanoseconds left);

// The status line a service shows, without "STATUS=".
std::string status_text(const Progress& progress, std::uint64_t p99_us);
std::string waiting_status_text(const Start& start);

}  // namespace qps::play
