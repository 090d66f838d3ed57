#pragma once

// The companion's run, a pipeline of one stage per file:
//
//   CaptureSource       capture_source  classic pcap or pcapng, read by our own
//     | CaptureRecord                   readers (input_stream, classic_input,
//     v                                 pcapng_input): frame, link type, time
//   decode_frame        frame_decoder   a frame to a UdpDatagram, a Fragment or
//     | Decoded                         why it is neither (LeftOut)
//   FragmentReassembler fragment_reassembler   fragments to whole datagrams
//   DatagramSelector    datagram_selector      drives the two above; keeps what
//     | UdpDatagram                     PacketFilters (packet_filter) select
//   append_record       output_record   each datagram as a record the replay sends
//   OutputFile          output_file     in place only when complete
//
// Texts and reports sit on top: prepare_texts, capture_check, prepare_main.

#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "prepare/capture_record.hpp"
#include "prepare/left_out.hpp"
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
  std::uint64_t records = 0;  // read from the input
  std::uint64_t written = 0;  // datagrams in the output
  LeftOutCounts left_out;
  bool cut_off = false;             // the input ended inside its last record
  OverSnapLength over_snap_length;  // records read only up to their snap length
  // Datagrams whose times a classic record cannot hold, written with the
  // earliest or the latest it can.
  std::uint64_t times_raised = 0;
  std::uint64_t times_lowered = 0;
  RecordedSpan recorded;  // the times of the datagrams written
};

// Reads the capture, writes every selected UDP datagram as a record the
// replay sends exactly, and puts the output in place only when all went
// well. Fails with the first error; then nothing is written, and a signal
// gives an Interrupted error. Blocks until done; no output on success but
// the progress line when asked for.
Result<PrepareSummary, PrepareError> prepare_capture(const PrepareRequest& request);

}  // namespace qps::prepare
