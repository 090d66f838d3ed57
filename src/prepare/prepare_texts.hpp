#pragma once

// The texts of quarlo-capture-prepare's own output: help, version, usage
// errors, the failure line, the summary, the progress line and the result
// of --check, built from literals so that they can be checked in one place.
// The causes in failure lines come from the modules that find them.
// Builders return whole lines, line ends included.

#include <cstdint>
#include <string>
#include <string_view>

#include "prepare/capture_check.hpp"
#include "prepare/prepare_summary.hpp"

namespace qps::prepare {

inline constexpr std::string_view PROGRAM_NAME = "quarlo-capture-prepare";

std::string help_screen();

// The end-of-run summary: what was read, written and left out, then a line
// for records read only up to their snap length, for pcapng sections
// skipped, and for times a classic record cannot hold or that were carried,
// when there were any. And the note on an input cut off `inside` its last
// record or a block, or ending in `zero_tail` where a block should start.
std::string summary_text(const PrepareSummary& summary);
std::string cut_off_text(std::string_view input_name, input::CutInside inside,
                         const input::ZeroTail& zero_tail = {});

// The progress line: "\r" and the share of `total` read (bytes when the
// total is unknown); kit::PROGRESS_CLEAR clears it again.
std::string progress_text(std::uint64_t bytes_read, std::uint64_t total);

// The result of --check of `path` ("-": standard input) on standard output.
std::string check_report_text(std::string_view path, const CheckReport& report);

}  // namespace qps::prepare
