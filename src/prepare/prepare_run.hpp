#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "prepare/frame_decoder.hpp"
#include "prepare/prepare_error.hpp"
#include "prepare/replay_timing.hpp"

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
  std::uint64_t records = 0;                             // read from the input
  std::uint64_t written = 0;                             // datagrams in the output
  std::array<std::uint64_t, LEFT_OUT_KINDS> left_out{};  // index: LeftOut
  bool cut_off = false;                                  // the input ended inside its last record
  RecordedSpan recorded;                                 // the times of the datagrams written
};

// Reads the capture, writes every selected UDP datagram as a record the
// replay sends exactly, and puts the output in place only when all went
// well. Fails with the first error; then nothing is written, and a signal
// gives an Interrupted error. Blocks until done; no output on success but
// the progress line when asked for.
Result<PrepareSummary, PrepareError> prepare_capture(const PrepareRequest& request);

}  // namespace qps::prepare
