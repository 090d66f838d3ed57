#pragma once

// What a preparation is asked to do and what it did: the command line fills
// the one, the run the other, the texts tell both.

#include <cstdint>
#include <string>

#include "input/capture_record.hpp"
#include "input/left_out.hpp"
#include "output/replay_timing.hpp"

namespace qps::prepare {

// What to prepare: paths ("-" for standard input or output) and a filter
// expression in libpcap's syntax (empty: every UDP datagram).
struct PrepareRequest {
  std::string input;
  std::string output;
  std::string filter;
  bool show_progress = false;  // a percentage on standard error
};

struct PrepareSummary {
  std::uint64_t records = 0;  // read from the input
  std::uint64_t written = 0;  // datagrams in the output
  input::LeftOutCounts left_out;
  bool cut_off = false;  // the input ended inside its last record or block
  input::CutInside cut_inside = input::CutInside::Nothing;
  input::ZeroTail zero_tail;               // or in zero bytes where a pcapng block should start
  input::OverSnapLength over_snap_length;  // records read only up to their snap length
  // pcapng sections skipped for a version not read, and the first such version.
  std::uint64_t skipped_sections = 0;
  std::string skipped_version;
  // Datagrams whose times a classic record cannot hold, written with the
  // earliest or the latest it can; and those whose fraction of a second was
  // a second or more, written with the whole seconds carried into the seconds.
  std::uint64_t times_raised = 0;
  std::uint64_t times_lowered = 0;
  std::uint64_t times_carried = 0;
  output::RecordedSpan recorded;  // the times of the datagrams as written
};

}  // namespace qps::prepare
