#pragma once

// A show, from the capture to the sockets:
//
//   PassInput         the companion's stages, anew for every pass: the
//                     datagrams of the part to play that the filter
//                     selects, each with its offset into the pass
//   Router            where each goes: one destination, or its captured
//                     one (on -d HOST, rewritten by --map), from its
//                     captured source port or not; found once, before the
//                     show, by a first look through the capture
//   ReadAhead         the datagrams read before they are due, bounded
//   due_time          when each is due on CLOCK_MONOTONIC, from the pass's
//                     anchor (now, --at or a cue datagram) at the speed
//                     asked; schedule_shift after a stall
//   DatagramSender    the datagrams due at once, in one sendmmsg
//   Lateness          how late each went against its due time
//
// play_show() runs them on one thread, sleeping to each due time with
// clock_nanosleep on an absolute deadline, and reading ahead only while
// nothing is due.

#include "play/play_summary.hpp"

namespace qps::play {

// Plays the capture as `request` says until its passes are done or a signal
// (SIGINT, SIGTERM, SIGHUP) asks to stop; the summary says what was sent.
// Stops at the first error that prevents playing on (the capture cannot be
// read or holds no datagram to play, the filter, source, destination or cue
// cannot be used); what was read whole before it is sent first. Failed and
// refused sends are counted, never fatal.
PlayOutcome play_show(const PlayRequest& request);

}  // namespace qps::play
