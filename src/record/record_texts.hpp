#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
inline constexpr std::string_view SELF_FORWARD_CAUSE =
    "that is where it listens, so every datagram would come back to it and go round for ever";
// A connect that the routing table refused (a blackhole route), with the
// system's text `os_text`.
std::string unroutable_cause(std::string_view os_text);

// The first line: where it listens, where it forwards to if it does, and
// what it writes ("-": standard output).
std::string started_text(std::string_view listening, const std::optional<std::string>& forward,
                         std::string_view output);

// The end-of-run summary: what was recorded, left out, dropped and not
// forwarded; then how fast one replay pass plays the recording against the
// time it took, for two datagrams or more.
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
