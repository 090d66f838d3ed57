#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shown_text.hpp"
#include "record/recording_summary.hpp"

namespace qps::record {

// Every text quarlo-capture-record shows is built here, from literals, so
// that it can be checked in one place. Builders return whole lines, line
// ends included.

inline constexpr std::string_view PROGRAM_NAME = "quarlo-capture-record";

std::string help_screen();

// The subjects and causes of errors built elsewhere.
std::string listen_subject(std::string_view address);
std::string forward_subject(std::string_view address);
inline constexpr std::string_view STANDARD_OUTPUT_SUBJECT = "standard output";
inline constexpr std::string_view SIGNALS_SUBJECT = "catching SIGINT and SIGTERM";
inline constexpr std::string_view EXISTS_CAUSE =
    "exists already; a recording never replaces or extends a file, so choose a new name";
inline constexpr std::string_view STANDARD_OUTPUT_HOLDS_DATA_CAUSE =
    "is a file that holds data already; a recording never replaces or extends a file, so "
    "redirect it to a new one";
inline constexpr std::string_view STANDARD_OUTPUT_TERMINAL_CAUSE =
    "is a terminal, and a capture is binary; redirect it to a file or a pipe";
// Forwarding to where it listens at `listening`.
std::string self_forward_cause(std::string_view listening);
inline constexpr std::string_view BROADCAST_FORWARD_CAUSE =
    "a broadcast address; the recorder forwards to one host or group, not to a whole network";
// A standard output that is an empty file whose descriptor stands `offset`
// bytes past its start.
std::string standard_output_offset_cause(std::uint64_t offset);
// Two listens that would take the same datagrams: `earlier` is the -l given
// before; `same`: the same address; else one of them takes every address
// at `port` (`wildcard_earlier`: the earlier one).
std::string listen_overlap_cause(std::string_view earlier, std::string_view given, bool same,
                                 bool wildcard_earlier, std::uint16_t port);
// A group of link-local scope (ff02::/16) named without its interface.
inline constexpr std::string_view LINK_SCOPE_GROUP_CAUSE =
    "a link-local group, which is joined on one interface: name it with --interface, or in the "
    "address, as [ff02::1:1234%eth0]:5000";
// An interface name that names none.
std::string no_such_interface_cause(std::string_view name);
// A group whose scope names one interface while --interface names another.
std::string other_interface_cause(std::string_view scope, std::string_view interface);
// A connect that the routing table refused (a blackhole route), with the
// system's text `os_text`.
std::string unroutable_cause(std::string_view os_text);

// The first line: where it listens (every listen), where it forwards to if
// it does, and what it writes ("-": standard output).
std::string started_text(const std::vector<std::string>& listening,
                         const std::optional<std::string>& forward, std::string_view output);

// The end-of-run summary: with several listens, a line for each, of what
// it recorded and its kernel drops; then what was recorded in all, left
// out, dropped and not forwarded; then how fast one replay pass plays the
// recording against the time it took, for two datagrams or more.
std::string summary_text(const RecordingSummary& summary);

// What the progress line shows; a terminal has it rewritten in place.
struct Progress {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  std::uint64_t per_second = 0;
  std::chrono::seconds elapsed{0};
  std::uint64_t kernel_drops = 0;
  bool forwarding = false;
  std::uint64_t forwards_failed = 0;
};
// "\r" and the line, without its end; kit::PROGRESS_CLEAR clears it again.
std::string progress_text(const Progress& progress);

}  // namespace qps::record
