#pragma once

// The run is a pipeline, one stage per file, each handing the next a finished value:
//
//   capture_source        CaptureRecord: a frame, its link type and time, read from pcap
//                         or pcapng by input_stream, classic_input and pcapng_input
//   frame_decoder         Decoded: a UdpDatagram, a Fragment, or why neither (left_out)
//   fragment_reassembler  the whole UdpDatagram, once all its fragments are in
//   datagram_selector     the UdpDatagrams to write: drives the two above, asks packet_filter
//   output_record         each as a record that the replay sends exactly
//   output_file           the output, put in place only when complete
//   prepare_texts, capture_check, prepare_main: texts and reports, on top

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "input/capture_record.hpp"
#include "input/left_out.hpp"
#include "kit/failure.hpp"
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
  bool cut_off = false;                    // the input ended inside its last record
  std::uint64_t zero_tail = 0;             // or in zero bytes where a pcapng block should start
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

// Reads the capture, writes every selected UDP datagram as a record the
// replay sends exactly, and puts the output in place only when all went
// well. Fails with the first error; then nothing is written, and a signal
// gives an Interrupted error. Blocks until done; no output on success but
// the progress line when asked for.
Result<PrepareSummary, kit::Failure> prepare_capture(const PrepareRequest& request);

}  // namespace qps::prepare
