#pragma once

// A show, from the capture to the socket:
//
//   PassInput         the companion's stages, anew for every pass: the
//                     datagrams the filter selects, with their capture times
//   CaptureTimeline   each datagram's offset into the pass: its gaps, none
//                     backwards
//   due_time          when it is due on CLOCK_MONOTONIC, from the pass's
//                     anchor, at the asked speed; schedule_shift after a stall
//   DatagramSender    the datagrams due at once, in one sendmmsg
//   Lateness          how late each went against its due time
//
// play_show() runs them on one thread, sleeping to each due time with
// clock_nanosleep on an absolute deadline.

#include "base/result.hpp"
#include "play/play_error.hpp"
#include "play/play_summary.hpp"

namespace qps::play {

// Plays the capture as `request` says until its passes are done or a signal
// (SIGINT, SIGTERM, SIGHUP) asks to stop; both are success. Fails with the
// first error that prevents playing: the capture cannot be read or holds no
// datagram to play, the filter, source or destination cannot be used.
// Failed and refused sends are counted, never fatal.
Result<PlaySummary, PlayError> play_show(const PlayRequest& request);

}  // namespace qps::play
