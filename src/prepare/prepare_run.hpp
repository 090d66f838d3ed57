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

#include "base/result.hpp"
#include "kit/failure.hpp"
#include "prepare/prepare_summary.hpp"

namespace qps::prepare {

// Reads the capture, writes every selected UDP datagram as a record the
// replay sends exactly, and puts the output in place only when all went
// well. Fails with the first error; then nothing is written, and a signal
// gives an Interrupted error. Blocks until done; no output on success but
// the progress line when asked for. A standard stream named by "-" must be
// open: closed, its number would go to the next file opened.
Result<PrepareSummary, kit::Failure> prepare_capture(const PrepareRequest& request);

}  // namespace qps::prepare
